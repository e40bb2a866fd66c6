// wavetool's input: a stream file or capture records, from a path or standard
// input. A regular file is read where the command needs it (from an offset,
// or mapped without reading ahead of use); a pipe is read in order, in
// blocks, so that no command holds more of it than a block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace wavetool {

// Where bytes come from, in pieces of any size: a file descriptor in the
// tool, a buffer cut at chosen points in a test.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to n bytes into buf: the count, 0 at the end, -1 on an error (errno
    // says which; EINTR is for the caller to retry).
    virtual ssize_t read_some(void* buf, size_t n) = 0;
    // Moves towards byte `off` of a source that can (a regular file), no
    // further than its last whole word: the offset it moved to (a multiple
    // of 4), or -1 when it cannot, and the bytes before are read and dropped
    // instead.
    virtual int64_t skip_to(uint64_t off)
    {
        (void)off;
        return -1;
    }
};

// The input named on the command line: a path, or "-" for standard input.
class Input : public ByteSource {
public:
    Input() = default;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input() override;

    // False, with err() naming the path and the reason, when it cannot be
    // opened.
    bool open(const std::string& path);
    bool regular() const { return regular_; }
    uint64_t size() const { return size_; } // a regular file's bytes
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    const std::string& err() const { return err_; }
    // Records errno as the reason the input failed; returns false.
    bool error();

    ssize_t read_some(void* buf, size_t n) override;
    int64_t skip_to(uint64_t off) override;

private:
    std::string path_, err_;
    int fd_ = -1;
    bool regular_ = false;
    uint64_t size_ = 0;
};

// Bytes [off, off + len) of a regular file, mapped read-only: pages are read
// as they are touched, so a command that needs a little of a large file
// reads a little.
class Mapping {
public:
    Mapping() = default;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();
    // False (in.err() says why) when the range cannot be mapped; what was
    // mapped before is let go. `populate` reads the whole range at once, for
    // a reader that needs all of it.
    bool map(Input& in, uint64_t off, uint64_t len, bool populate = false);
    const uint8_t* data() const { return data_; }
    uint64_t size() const { return len_; }

private:
    void* base_ = nullptr;
    size_t base_len_ = 0;
    const uint8_t* data_ = nullptr;
    uint64_t len_ = 0;
};

// Whole sample words [from, to) of a stream file, in blocks as they are read:
// from an offset in a regular file, from a pipe after reading and dropping
// the words before `from`. It reads no further than the last word wanted.
class WordReader {
public:
    static constexpr size_t default_block = 1 << 20; // words: 4 MiB

    explicit WordReader(ByteSource& src, uint64_t from = 0, uint64_t to = UINT64_MAX,
                        size_t block_words = default_block);
    // The next block of words; false at the end of the range or of the
    // input, or when a read failed (failed()). A block stays valid until the
    // next call.
    bool next(const uint32_t*& words, size_t& n);
    bool failed() const { return failed_; }
    // The input was read to its end: then trailing() is the number of bytes
    // after its last whole word, and words_total() its number of words.
    bool reached_end() const { return eof_; }
    uint64_t trailing() const { return have_ % 4; }
    uint64_t words_total() const { return pos_ + have_ / 4; }

private:
    ByteSource& src_;
    uint64_t from_, to_;
    std::vector<uint32_t> buf_;
    size_t have_ = 0;   // bytes in buf_
    size_t handed_ = 0; // words at the front of buf_ handed out by the last next()
    uint64_t pos_ = 0;  // word index of buf_[0]
    bool eof_ = false, failed_ = false, started_ = false;
    size_t min_block_;
};

// Whole words [from, to) of a regular file, mapped a window at a time, each
// read in at once and let go for the next: what WordReader gives, without
// copying the file through a buffer and with no more of it mapped than a
// window.
class MappedWords {
public:
    static constexpr uint64_t window_words = 16 << 20; // 64 MiB

    MappedWords(Input& in, uint64_t from, uint64_t to);
    bool next(const uint32_t*& words, size_t& n);
    bool failed() const { return failed_; }

private:
    Input& in_;
    uint64_t pos_, end_;
    Mapping map_;
    bool failed_ = false;
};

// A stream file's whole words in one buffer (a mapping), cut to [from, to):
// what WordReader gives in blocks, at once. `data` must be 4-byte aligned.
struct WordSpan {
    const uint32_t* words;
    uint64_t n;
};
WordSpan word_span(const uint8_t* data, uint64_t size, uint64_t from = 0, uint64_t to = UINT64_MAX);

} // namespace wavetool
