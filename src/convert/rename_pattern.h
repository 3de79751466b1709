// Output names from a pattern: "{name}_{n:3}", "{date}_{name}". The format's extension follows; a name
// that is taken still gets " (n)" before it, and nothing is ever overwritten.
//
//   {name}     the input's name without its extension
//   {n}        the image's number in the run, from 1; {n:3} padded with zeros to 3 digits (1 to 9)
//   {date}     the day the picture was taken (EXIF), else the day its file was last changed: 2024-05-01
//   {width}    the picture's width and height as it is seen (upright), in pixels
//   {height}
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace chenglan {

// What is wrong with a pattern, in Chinese on one line; nullopt for a pattern that can be used ("" too:
// names are kept).
std::optional<std::string> rename_problem(std::string_view pattern);

// Whether the pattern needs the picture's header ({date}, {width}, {height}).
bool rename_reads_picture(std::string_view pattern);
// Whether the pattern numbers the images ({n}).
bool rename_numbers(std::string_view pattern);

struct NameFacts {
    std::string stem;     // {name}
    long long number = 1; // {n}
    std::string date;     // {date}
    int width = 0;        // {width}
    int height = 0;       // {height}
};

// The output name (without extension) for a pattern that rename_problem accepts. A result that would be
// empty, or only dots, falls back to the input's name.
std::string apply_rename(std::string_view pattern, const NameFacts& facts);

// The facts of an input file: its name, and when `read_picture` its date and upright size (from its header
// where it can be read; a drawing or a damaged file gives the file's date and 0 × 0).
NameFacts name_facts(const std::string& in_file, long long number, bool read_picture);

} // namespace chenglan
