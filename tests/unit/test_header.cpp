// test_header.cpp -- header objects: making them, reading them from channels (files and pipes),
// writing them, seeking, walking a file, and reference counting.
#include "fixtures.h"

#include <chrono>
#include <cstring>
#include <future>

using fx::card;

namespace {

TEST(HeadInit, EmptyHeaders) {
    struct Case {
        int bytes, acard;
    };
    for (auto c : {Case{0, 36}, Case{100, 1}, Case{50, 36}, Case{-5, 36}, Case{5760, 72}}) {
        FITSHead h = ft_headinit(nullptr, c.bytes);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->acard, c.acard) << c.bytes;
        EXPECT_EQ(h->ncard, 1);
        EXPECT_EQ(h->data, c.acard * 80);
        EXPECT_EQ(h->mem, 1);
        EXPECT_EQ(h->rfcount, 1);
        EXPECT_EQ(h->last, h->cards);
        EXPECT_EQ(fx::cardat(h, 0), card("END"));
        EXPECT_EQ(reinterpret_cast<char *>(h->cards)[c.acard * 80], '\0');
        ft_headfree(h, 1);
    }
}

TEST(HeadInit, OverACallersBlock) {
    std::vector<std::string> cards(40, "COMMENT filler");
    std::string blk = fx::blocks(cards); // END in slot 40
    ASSERT_EQ(blk.size(), 5760u);
    FITSHead h = ft_headinit(blk.data(), 5760);
    EXPECT_EQ(h->ncard, 41);
    EXPECT_EQ(h->acard, 72);
    EXPECT_EQ(h->data, 5760);
    EXPECT_EQ(h->mem, 4);
    EXPECT_EQ(reinterpret_cast<char *>(h->cards), blk.data());
    ft_headfree(h, 1); // never frees the caller's block

    // No END: the block's first card becomes END and nothing else is taken.
    std::string noend = fx::blocks({"SIMPLE  =                    T"}, false);
    h = ft_headinit(noend.data(), 2880);
    EXPECT_EQ(h->ncard, 1);
    EXPECT_EQ(h->acard, 36);
    EXPECT_EQ(h->data, 0);
    EXPECT_EQ(noend.substr(0, 80), card("END"));
    ft_headfree(h, 1);
}

TEST(HeadInit, PartialBlockLimitsTheSlots) {
    // A block that is not a whole number of 2880-byte blocks: insertions may only use the
    // slots it has, and writing pads the last block with blanks.
    std::string blk = fx::blocks({"A       = 1", "B       = 2"}).substr(0, 5 * 80);
    blk += "guard";
    FITSHead h = ft_headinit(blk.data(), 5 * 80);
    EXPECT_EQ(h->ncard, 3);
    EXPECT_EQ(h->acard, 5);
    EXPECT_NE(ft_headappi(h, "C", 0, 3, nullptr), nullptr);
    EXPECT_NE(ft_headappi(h, "D", 0, 4, nullptr), nullptr);
    EXPECT_EQ(ft_headappi(h, "E", 0, 5, nullptr), nullptr);
    EXPECT_EQ(blk.substr(400), "guard");
    fx::TempFile out;
    Tcl_Channel ch = out.open("w");
    EXPECT_EQ(ft_headwrite(ch, h), 1);
    Tcl_Close(nullptr, ch);
    EXPECT_EQ(out.contents(), blk.substr(0, 400) + std::string(2480, ' '));
    ft_headfree(h, 1);

    // Too small for one card: the header gets cards of its own.
    char tiny[10] = "xxxxxxxxx";
    h = ft_headinit(tiny, 10);
    EXPECT_EQ(h->mem, 1);
    EXPECT_EQ(h->ncard, 1);
    EXPECT_STREQ(tiny, "xxxxxxxxx");
    ft_headfree(h, 1);
}

TEST(HeadRead, FromAFile) {
    std::vector<std::string> cards(9, "COMMENT c");
    std::string file = fx::blocks(cards) + std::string(2880, 'd') + fx::blocks({"A       = 1"});
    fx::TempFile tmp(file);
    Tcl_Channel ch = tmp.open();
    FITSHead h = ft_headread(ch);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->ncard, 10);
    EXPECT_EQ(h->acard, 36);
    EXPECT_EQ(h->seek, 0);
    EXPECT_EQ(h->data, 2880);
    EXPECT_EQ(Tcl_Tell(ch), 2880);
    EXPECT_EQ(h->mem, 1);
    EXPECT_EQ(std::string(h->cards->c, 2880), file.substr(0, 2880));
    // Back to the header, then past the data to the next one.
    EXPECT_EQ(ft_headseek(ch, h), 1);
    EXPECT_EQ(Tcl_Tell(ch), 0);
    Tcl_Seek(ch, 5760, SEEK_SET);
    FITSHead h2 = ft_headread(ch);
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(h2->seek, 5760);
    EXPECT_EQ(h2->data, 8640);
    EXPECT_EQ(ft_headread(ch), nullptr); // end of file
    ft_headfree(h, 1);
    ft_headfree(h2, 1);
    Tcl_Close(nullptr, ch);
}

TEST(HeadRead, BytesAlreadyTaken) {
    std::string file = fx::blocks(std::vector<std::string>(50, "HISTORY h"));
    fx::TempFile tmp(file);
    Tcl_Channel ch = tmp.open();
    char first[10];
    ASSERT_EQ(Tcl_Read(ch, first, 10), 10);
    FITSHead h = ft_headread0(ch, first, 10);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->seek, 10);
    EXPECT_EQ(h->ncard, 51);
    EXPECT_EQ(h->acard, 72);
    EXPECT_EQ(std::string(h->cards->c, 5760), file);
    ft_headfree(h, 1);
    EXPECT_EQ(ft_headread0(ch, first, -1), nullptr);
    EXPECT_EQ(ft_headread0(ch, first, 2881), nullptr);
    EXPECT_EQ(ft_headread0(nullptr, nullptr, 0), nullptr);
    Tcl_Close(nullptr, ch);
}

TEST(HeadRead, ShortAndEmptyInput) {
    const std::string cases[] = {
        "",                                                            // empty channel
        fx::blocks({"A       = 1"}).substr(0, 2879),                   // one byte short
        fx::blocks(std::vector<std::string>(36, "A"), false),          // no END at all
        fx::blocks(std::vector<std::string>(40, "A")).substr(0, 4000), // ends in block 2
    };
    for (const auto &bytes : cases) {
        fx::TempFile tmp(bytes);
        Tcl_Channel ch = tmp.open();
        EXPECT_EQ(ft_headread(ch), nullptr) << bytes.size();
        Tcl_Close(nullptr, ch);
        fx::Pipe p(bytes);
        EXPECT_EQ(ft_headread(p.chan), nullptr) << bytes.size();
    }
}

TEST(HeadRead, LongHistoriesStopGrowing) {
    // 30 blocks of nothing but HISTORY, then END: blocks past the 25th that hold only HISTORY
    // are read over, so the array stops at 26 blocks.
    std::vector<std::string> cards(30 * 36, "HISTORY h");
    cards.push_back("COMMENT last");
    std::string file = fx::blocks(cards);
    fx::TempFile tmp(file);
    Tcl_Channel ch = tmp.open();
    FITSHead h = ft_headread(ch);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->acard, 26 * 36);
    EXPECT_EQ(h->ncard, 25 * 36 + 2);
    EXPECT_EQ(fx::cardat(h, h->ncard - 2), card("COMMENT last"));
    EXPECT_EQ(h->data, static_cast<int>(file.size()));
    ft_headfree(h, 1);
    Tcl_Close(nullptr, ch);
}

TEST(HeadRead, ThroughAPipe) {
    std::string file = fx::blocks({"A       = 1"}) + fx::blocks(std::vector<std::string>(40, "B"));
    fx::Pipe p(file);
    FITSHead h1 = ft_headread(p.chan);
    FITSHead h2 = ft_headread(p.chan);
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(h1->seek, -1); // a pipe reports no position
    EXPECT_EQ(h1->ncard, 2);
    EXPECT_EQ(h2->ncard, 41);
    EXPECT_EQ(std::string(h2->cards->c, 5760), file.substr(2880));
    EXPECT_EQ(ft_headread(p.chan), nullptr);
    EXPECT_EQ(ft_headseek(p.chan, h1), 0);
    ft_headfree(h1, 1);
    ft_headfree(h2, 1);
}

TEST(HeadRead, ChannelStandsAtTheData) {
    // Headers of differing lengths (one long enough that blocks of HISTORY past the 25th are
    // read over), each followed by a block of its own data byte: whatever a header read takes
    // from the channel at once, the channel is left at the data, which reads next, unchanged.
    const int sizes[] = {6, 1, 1, 3, 28, 2, 9};
    std::string file;
    std::vector<int> ncards;
    for (int blocks : sizes) {
        std::vector<std::string> cards(blocks * 36 - 1, "HISTORY h");
        if (blocks == 1) cards.resize(3, "COMMENT c");
        ncards.push_back(blocks == 28 ? 26 * 36 : static_cast<int>(cards.size()) + 1);
        file += fx::blocks(cards) + std::string(2880, static_cast<char>('0' + ncards.size()));
    }
    // A binary file and a pipe are read straight from their drivers, "auto" through Tcl_Read.
    const char *modes[] = {"binary", "auto", "pipe"};
    for (const char *mode : modes) {
        const bool pipe = std::strcmp(mode, "pipe") == 0;
        fx::Input in(file, pipe);
        if (!pipe) Tcl_SetChannelOption(nullptr, in.chan, "-translation", mode);
        long long at = 0;
        for (size_t i = 0; i < ncards.size(); i++) {
            FITSHead h = ft_headread(in.chan);
            ASSERT_NE(h, nullptr) << mode << " " << i;
            EXPECT_EQ(h->ncard, ncards[i]) << mode << " " << i;
            at += static_cast<long long>(sizes[i]) * 2880;
            if (!pipe) EXPECT_EQ(Tcl_Tell(in.chan), at) << mode << " " << i;
            char data[2880];
            ASSERT_EQ(Tcl_Read(in.chan, data, 2880), 2880) << mode << " " << i;
            EXPECT_EQ(std::string(data, 2880), std::string(2880, static_cast<char>('1' + i)))
                << mode << " " << i;
            at += 2880;
            ft_headfree(h, 1);
        }
        EXPECT_EQ(ft_headread(in.chan), nullptr) << mode;
        EXPECT_EQ(ft_error(), FT_EEOF) << mode;
    }
}

TEST(HeadRead, PipeHoldingJustTheHeaderIsNotWaitedOn) {
    // A writer that has sent a header and part of its data and keeps the pipe open: the read
    // gives the header from what has come (after a longer header, so the read may ask for
    // several blocks), and the data read after it starts at the first byte of the data.
    fx::TempFile six(fx::blocks(std::vector<std::string>(200, "COMMENT c")));
    Tcl_Channel ch = six.open();
    ft_headfree(ft_headread(ch), 1);
    Tcl_Close(nullptr, ch);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string sent = fx::blocks({"A       = 1"}) + "data bytes";
    ASSERT_EQ(write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    ch = Tcl_MakeFileChannel(reinterpret_cast<ClientData>(static_cast<intptr_t>(fds[0])),
                             TCL_READABLE);
    Tcl_SetChannelOption(nullptr, ch, "-translation", "binary");
    // Should the read wait for more, the writer's end closes after a while and the test fails.
    std::promise<void> done;
    std::thread watchdog([&, f = done.get_future()] {
        if (f.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) close(fds[1]);
    });
    FITSHead h = ft_headread(ch);
    const bool waited = fcntl(fds[1], F_GETFD) == -1;
    done.set_value();
    watchdog.join();
    EXPECT_FALSE(waited);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->ncard, 2);
    // Without waiting: the ten bytes must be those the header read took ahead and gave back.
    Tcl_SetChannelOption(nullptr, ch, "-blocking", "0");
    char data[10] = {};
    EXPECT_EQ(Tcl_Read(ch, data, 10), 10);
    EXPECT_EQ(std::string(data, 10), "data bytes");
    if (!waited) close(fds[1]);
    ft_headfree(h, 1);
    Tcl_Close(nullptr, ch);
}

TEST(HeadWrite, WholeBlocks) {
    for (int ncard : {1, 36, 37, 72}) {
        FITSHead h = ft_headinit(nullptr, 0);
        for (int i = 1; i < ncard; i++) ft_headappi(h, "N", i, i, nullptr);
        ASSERT_EQ(h->ncard, ncard);
        fx::TempFile out;
        Tcl_Channel ch = out.open("w");
        EXPECT_EQ(ft_headwrite(ch, h), 1);
        Tcl_Close(nullptr, ch);
        std::string bytes = out.contents();
        EXPECT_EQ(bytes.size(), static_cast<size_t>((ncard + 35) / 36 * 2880));
        EXPECT_EQ(bytes, std::string(h->cards->c, bytes.size()));
        ft_headfree(h, 1);
    }
}

TEST(HeadWrite, RoundTripAndFailures) {
    // What was read is written back byte for byte, including the slots after END.
    std::string file = fx::blocks({"A       = 1"});
    file.replace(5 * 80, 80, card("junk after END"));
    fx::TempFile in(file), out;
    Tcl_Channel ich = in.open(), och = out.open("w");
    FITSHead h = ft_headread(ich);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ft_headwrite(och, h), 1);
    Tcl_Close(nullptr, och);
    EXPECT_EQ(out.contents(), file);
    // A channel that cannot be written: the failure is reported.
    EXPECT_EQ(ft_headwrite(ich, h), 0);
    EXPECT_EQ(ft_headwrite(nullptr, h), 0);
    EXPECT_EQ(ft_headwrite(ich, nullptr), 0);
    Tcl_Close(nullptr, ich);
    if (Tcl_Channel full = Tcl_OpenFileChannel(nullptr, "/dev/full", "w", 0)) {
        Tcl_SetChannelOption(nullptr, full, "-translation", "binary");
        EXPECT_EQ(ft_headwrite(full, h), 0);
        Tcl_Close(nullptr, full);
    }
    ft_headfree(h, 1);
}

TEST(HeadFree, ReferenceCounts) {
    FITSHead h = ft_headinit(nullptr, 0);
    h->rfcount = 2;
    ft_headfree(h, 1);
    EXPECT_EQ(h->rfcount, 1);
    // freecards 0 leaves the cards to a caller who kept them.
    FITSCard cards = h->cards;
    ft_headfree(h, 0);
    free(cards);
    ft_headfree(nullptr, 1);

    FITSHead prim = ft_headinit(nullptr, 0);
    FITSHead ext = ft_headinit(nullptr, 0);
    ext->primary = prim;
    prim->rfcount++;
    ft_headfree(prim, 1);
    EXPECT_EQ(prim->rfcount, 1); // kept alive by the extension
    ft_headfree(ext, 1);         // releases both
}

TEST(HeadFile, SyncAndWalk) {
    FITSHead h = ft_headinit(nullptr, 0);
    EXPECT_EQ(ft_sync(h, 1), 0);
    EXPECT_EQ(ft_sync(h, 0), 1);
    EXPECT_EQ(ft_sync(nullptr, 1), -1);
    ft_headfree(h, 1);

    std::string file =
        fx::blocks({"N       = 1"}) + fx::blocks({"N       = 2"}) + fx::blocks({"N       = 3"});
    fx::TempFile tmp(file);
    Tcl_Channel ch = tmp.open();
    struct Seen {
        std::vector<int> n;
        int stopat;
    } seen{{}, 2};
    auto cb = [](File, FITSHead fits, void **data, void *cdata) -> int {
        auto *s = static_cast<Seen *>(cdata);
        s->n.push_back(ft_headgeti(fits, "N", 0, -1, nullptr));
        *data = cdata;
        ft_headfree(fits, 1);
        return s->n.back() == s->stopat;
    };
    EXPECT_EQ(ft_fileparse(ch, cb, &seen), &seen);
    EXPECT_EQ(seen.n, (std::vector<int>{1, 2}));
    seen.stopat = 0;
    EXPECT_EQ(ft_fileparse(ch, cb, &seen), &seen); // the rest, to the end of the file
    EXPECT_EQ(seen.n, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ft_fileparse(ch, cb, &seen), nullptr);
    EXPECT_EQ(ft_fileparse(nullptr, cb, &seen), nullptr);
    Tcl_Close(nullptr, ch);
}

} // namespace
