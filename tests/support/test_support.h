// Helpers shared by the tests: the image library started once, scratch folders, small files.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace chenglan::testing {

// Initialises libvips and probes the capabilities once per test process.
void ensure_core_started();

// A fresh folder under the system's temporary folder, removed with its contents at destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    // path() joined with a relative name ("a/b.png"); parent folders are created.
    std::string file(std::string_view relative) const;

private:
    std::string path_;
};

void write_bytes(const std::string& path, std::string_view bytes);
std::string read_bytes(const std::string& path);
std::string data_file(std::string_view name); // a fixture of tests/data

// The message of the error that `action` throws, or "(no failure)".
std::string message_of(const std::function<void()>& action);

// ASCII text as UTF-16LE without a byte-order mark.
std::string utf16le(std::string_view ascii);

// PATH set to `value` for the object's lifetime: which outside programs a test lets the code find.
class EnvPath {
public:
    explicit EnvPath(const std::string& value);
    ~EnvPath();
    EnvPath(const EnvPath&) = delete;
    EnvPath& operator=(const EnvPath&) = delete;

private:
    std::string old_;
};

} // namespace chenglan::testing
