// A long stream stored in parts: each part a whole recording of its own
// (NAME.bin, NAME.sigmf-meta, NAME.minmax, named as any recording is, after
// the local time at which it began), and NAME.sigmf-collection, named after
// the first part, a SigMF collection that lists the parts in stream order:
//
//   {"collection": {"core:version": "1.2.5",
//                   "core:extensions": [{"name": "wavepath", ...}],
//                   "core:description": "...",
//                   "core:streams": [{"name": "2024-03-05_070809",
//                                     "hash": SHA-512 of its .sigmf-meta}, ...],
//                   "wavepath:complete": true,
//                   "wavepath:stopped": "..."}}    (only when it ended early)
//
// A part's sidecar names its collection (core:collection) and its place in
// it (wavepath:part, from 1).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace recording {

namespace key {
inline constexpr char collection_doc[] = "collection";
inline constexpr char collection[] = "core:collection";
inline constexpr char streams[] = "core:streams";
inline constexpr char stream_name[] = "name";
inline constexpr char stream_hash[] = "hash";
inline constexpr char description[] = "core:description";
inline constexpr char part[] = "wavepath:part";
} // namespace key

// One part as the collection names it: its base name (no folder, no
// extension) and the SHA-512 of its sidecar, in lower-case hex.
struct PartRef {
    std::string name;
    std::string hash;
};

// NAME.sigmf-collection for the first part NAME.bin (a folder kept); empty
// when the name does not end in .bin.
std::string collection_name(const std::string& first_bin);

// NAME for dir/NAME.bin or dir/NAME.sigmf-collection: the base name SigMF
// uses for a recording or a collection.
std::string base_name(const std::string& path);

// The SHA-512 of a file's bytes, in lower-case hex; empty (errno set) when
// it cannot be read.
std::string sha512_of_file(const std::string& path);

// The collection's text; `stopped`, when not empty, says why the receiver
// ended the stream before its board did.
std::string collection_json(const std::vector<PartRef>& parts, bool complete, const std::string& stopped = {});

// Writes the collection whole (replace_file); false with errno set and
// `failed` the name it failed on.
bool write_collection(const std::string& path, const std::vector<PartRef>& parts, bool complete, bool sync,
                      std::string& failed, const std::string& stopped = {});

// A collection as read back: its parts in order, and whether it says the
// stream is complete.
struct Collection {
    std::vector<PartRef> parts;
    bool complete = false;
    std::string stopped; // empty: not said
};

// Reads a collection's text: false with `err` saying why it is none. A part's
// name must be a plain base name (no folder, nothing hidden), so that no
// collection can point a reader outside its folder.
bool read_collection(const std::string& text, Collection& out, std::string& err);

} // namespace recording
