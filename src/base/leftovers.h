// Names that say whose a temporary file is, and the removal of those whose owner is gone.
//
// A run killed with -9 (or ended by a second Ctrl-C) runs no destructor: whatever it had open under a
// temporary name stays. Two kinds of such names exist, and each carries what the next run needs to tell a
// dead owner from a live one:
//
// - hidden output temporaries (".cl-HHHHHH-XXXXXX.part") beside the outputs, on file systems without
//   unnamed files (exFAT, FAT32, NFS, SMB): HHHHHH marks the machine that wrote it; its writer holds an
//   exclusive flock on it from creation until it has its final name. The next OutputFile in that folder
//   removes those of this machine that it can lock: their writer is gone, since a lock dies with its
//   process (kill -9 included). Another machine's files are left alone, whatever its locks show here.
// - temporary folders and files in the system's temporary folder ("svg2png_{pid}-XXXXXX",
//   "svg_fix_{pid}-XXXXXX", the image library's "chenglan_{pid}-….v"): the start of the program removes
//   those of processes that no longer exist; a folder is also locked by its live owner, so that a process
//   of another PID namespace sharing the folder keeps its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace chenglan {

// Length in bytes of an output temporary's name: short and fixed, so that every name an output may
// legally have still fits beside it.
inline constexpr std::size_t TEMPORARY_NAME_BYTES = 22; // ".cl-HHHHHH-XXXXXX.part"

// A new random output temporary name of this machine.
std::string output_temporary_name();
// Whether `name` is an output temporary written on this machine.
bool is_own_output_temporary(std::string_view name);

// Removes from `folder` (a native path) the output temporaries of this machine that no live writer holds,
// and those of an older naming (".cl-XXXXXX.part", written without a lock) untouched for a day. A folder
// is looked through at most once a minute by one process; never fails.
void remove_dead_output_temporaries(const std::string& folder) noexcept;

// The live output temporaries of this process, for remove_output_temporaries_now: a slot per file, -1
// when none is free (the file then goes only with its OutputFile).
int register_output_temporary(const std::string& native_path) noexcept;
void unregister_output_temporary(int slot) noexcept;
// Removes every output temporary alive at this moment: for a program about to end at once, whose
// destructors will not run. Async-signal-safe.
void remove_output_temporaries_now() noexcept;

// The prefixes of this program's temporary folders and files in the system's temporary folder; each name
// goes on with the owner's process id and "-".
inline constexpr std::string_view PROCESS_TEMP_PREFIXES[] = {"svg2png_", "svg_fix_", "chenglan_"};

// `prefix` (one of PROCESS_TEMP_PREFIXES) with this process's id: "svg2png_4242-".
std::string process_temp_prefix(std::string_view prefix);
// The pattern of the image library's temporary files (a "%s" that it fills with a unique part of its own):
// "chenglan_4242-%s.v". Without a pattern of its own, every such file of every process would have the
// one name "/tmp/.v", and two renderings held at once would write into one file.
std::string image_library_temp_pattern();

// Removes from the system's temporary folder the folders and files of PROCESS_TEMP_PREFIXES whose process
// is gone, owned by this user. Called once at start-up; never fails.
void remove_leftovers_of_dead_runs() noexcept;

} // namespace chenglan
