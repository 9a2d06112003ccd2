// output.h -- how the commands print records: one formatter per format (aligned table, TSV,
// CSV, JSON), typed cells, and the progress line of long operations.
#ifndef KELPA_TOOL_OUTPUT_H
#define KELPA_TOOL_OUTPUT_H

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tool {

enum class Format { Table, Tsv, Csv, Json };

// The words of --format, in the order help lists them.
const std::vector<std::pair<std::string, Format>> &formatwords();

// One value of a record. The text is what the table, TSV and CSV show; JSON gets the value as
// its kind says: a number (the text read as one), true/false, a list of numbers, null, or the
// JSON text it was given.
struct Cell {
    enum Kind { Null, Text, Number, Bool, Numbers, Json };
    Kind kind = Null;
    std::string text;              // what the text formats print (tables show Null as "-")
    std::vector<long long> values; // Numbers: the list
    bool truth = false;            // Bool
    std::string jsontext;          // Json: the value as JSON text

    Cell() = default;
    Cell(const char *s) : kind(Text), text(s) {}
    Cell(std::string s) : kind(Text), text(std::move(s)) {}
    Cell(long long n) : kind(Number), text(std::to_string(n)) {}
    Cell(int n) : Cell(static_cast<long long>(n)) {}
    static Cell null() { return Cell(); }
    // A number as FITS writes it (42, -0.5, 1.5D3): the text kept, JSON gets its value.
    static Cell number(std::string written);
    static Cell logical(bool b); // shown T or F
    // A list of numbers shown joined by sep ("24x16"), a JSON array.
    static Cell list(std::vector<long long> v, const char *sep);
    // A keyword value of the FITSType `type` with its text (strings unquoted).
    static Cell fits(int type, std::string value);
    // A value shown as text whose JSON is given as JSON text (a list of values of several
    // kinds, an unsigned 64-bit integer).
    static Cell raw(std::string text, std::string jsontext);
};

struct Column {
    std::string heading;    // table, TSV and CSV heading; the JSON key in lower case
    bool right = false;     // right-aligned in the table
    bool tablehide = false; // not a column of the table format (its sections name it)
    bool keepcase = false;  // the JSON key as written (keyword names)
};

// Prints records in one format. The table format waits for every row of a section to align
// them; a section (one file of several) starts with a title line and ends with a blank one.
// The other formats print one document for the whole run and ignore sections and text lines.
class Output {
  public:
    virtual ~Output() = default;
    virtual void row(std::vector<Cell> cells) = 0;
    virtual void section(const std::string &) {}
    virtual void text(const std::string &) {}
    // Prints the rows held so far (a table before a message about its file).
    virtual void flush() {}
    // Prints what is held; the document is complete after this.
    virtual void finish() = 0;
};

// A formatter for these columns in this format. sep: the table's column separator ("  ", or
// "\t" for a table that is aligned and also TAB-separated).
std::unique_ptr<Output> makeoutput(Format f, std::vector<Column> columns,
                                   const std::string &sep = "  ");

// Writes to standard output (buffered); outputfailed() tells whether a write failed.
void emit(const std::string &s);
void emitflush();
bool outputfailed();

// A progress line on standard error, shown only when that is a terminal and the operation has
// run for a second; erased at the end.
class Progress {
  public:
    Progress(std::string what, long long total);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    void update(long long done);

  private:
    std::string what;
    long long total;
    bool tty;
    bool shown = false;
    std::chrono::steady_clock::time_point start, last;
};

// A byte count for people: 5.0 GiB, 12.0 KiB, 800 B.
std::string humanbytes(long long n);

} // namespace tool

#endif
