// test_speed_io.cpp -- the file sizes a data skip remembers per channel instead of asking the
// file every time: a file that ends early is still refused when its channel takes the place of
// a closed one, when it grows, and when more files are open than are remembered.
#include "fixtures.h"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// One HDU with a data unit of `blocks` blocks, cut to `keep` bytes of data.
std::string hdu(int blocks, long long keep) {
    std::string h = fx::blocks({"SIMPLE  =                    T", "BITPIX  =                    8",
                                "NAXIS   =                    1",
                                "NAXIS1  = " + std::to_string(blocks * 2880)});
    return h + std::string(static_cast<size_t>(keep), '\1');
}

// Reads the header and skips the unit: what ft_dataskip returned, with ft_error.
std::pair<off_t, int> skip(Tcl_Channel ch) {
    FITSHead h = ft_headread(ch);
    if (!h) return {-2, ft_error()};
    const off_t r = ft_dataskip(ch, h, nullptr);
    const int err = ft_error();
    ft_headfree(h, 1);
    return {r, err};
}

TEST(SkipSizes, ShortFilesRefusedWhateverWasSeenBefore) {
    const fx::TempFile whole(hdu(4, 4 * 2880)), cut(hdu(4, 2880 + 10));
    // Tcl makes a new channel where an earlier one was (here the addresses of channels take
    // turns): two whole files, then two short ones, so that each short one takes the place of a
    // whole one. The size seen for that one must not be taken for it.
    for (int round = 0; round < 10; round++) {
        for (const fx::TempFile *f : {&whole, &whole, &cut, &cut}) {
            Tcl_Channel ch = f->open();
            const auto [r, err] = skip(ch);
            if (f == &whole) {
                EXPECT_EQ(r, 2880 * 5) << round;
            } else {
                EXPECT_EQ(r, -1) << round;
                EXPECT_EQ(err, FT_EDATATRUNC) << round;
                EXPECT_EQ(Tcl_Tell(ch), 2880) << round; // back at the data unit
            }
            Tcl_Close(nullptr, ch);
        }
    }
}

TEST(SkipSizes, AFileThatGrowsIsAskedAgain) {
    const fx::TempFile file(hdu(2, 100));
    Tcl_Channel ch = file.open();
    EXPECT_EQ(skip(ch).first, -1);
    {
        std::ofstream more(file.path, std::ios::binary | std::ios::app);
        more << std::string(2 * 2880 - 100, '\2');
    }
    Tcl_Seek(ch, 0, SEEK_SET);
    EXPECT_EQ(skip(ch).first, 2880 * 3);
    Tcl_Close(nullptr, ch);
}

TEST(SkipSizes, MoreFilesOpenThanRemembered) {
    std::vector<std::unique_ptr<fx::TempFile>> files;
    std::vector<Tcl_Channel> chans;
    for (int i = 0; i < 20; i++) {
        files.push_back(std::make_unique<fx::TempFile>(hdu(1, i % 2 ? 2880 : 5)));
        chans.push_back(files.back()->open());
    }
    for (int round = 0; round < 3; round++)
        for (int i = 0; i < 20; i++) {
            Tcl_Seek(chans[i], 0, SEEK_SET);
            EXPECT_EQ(skip(chans[i]).first, i % 2 ? 2 * 2880 : -1) << i;
        }
    for (Tcl_Channel ch : chans) Tcl_Close(nullptr, ch);
}

} // namespace
