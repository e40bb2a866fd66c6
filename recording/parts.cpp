/*
 * Turns a list of parts into the SigMF collection that names them in stream order, and reads such
 * a collection back. `collection_name` and `base_name` map between file names and base names, and
 * `sha512_of_file` hashes the sidecar that a part's entry carries. `collection_json` renders the
 * document, and `write_collection` hands that text to `replace_file` through a `.tmp` name beside
 * the target. `read_collection` parses text back and refuses malformed entries, or names that
 * could point outside the collection's folder.
 */
#include "recording/parts.hpp"
#include "recording/files.hpp"
#include "recording/keys.hpp"

#include <cerrno>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <unistd.h>

namespace recording {

namespace {

constexpr std::string_view bin_ext = ".bin", coll_ext = ".sigmf-collection";

bool ends_with(const std::string& s, std::string_view ext)
{
    // The size test is strict, so a bare ".bin" is not counted as ending in ".bin" and stripping
    // the ending always leaves at least one character: "a.bin" (5 > 4) qualifies, ".bin" does not.
    return s.size() > ext.size() && s.compare(s.size() - ext.size(), ext.size(), ext) == 0;
}

// A base name that stays in the folder of the collection.
bool plain_name(const std::string& s)
{
    // A leading dot refuses hidden names as well as "." and "..". No slash means no other folder,
    // and no NUL means the name cannot be cut short when it is passed to a C call.
    return !s.empty() && s.size() <= 255 && s[0] != '.' && s.find('/') == std::string::npos &&
           s.find('\0') == std::string::npos;
}

} // namespace

std::string collection_name(const std::string& first_bin)
{
    if (!ends_with(first_bin, bin_ext))
        return {};
    // The folder is kept: "d/2024-03-05_070809.bin" becomes
    // "d/2024-03-05_070809.sigmf-collection".
    return first_bin.substr(0, first_bin.size() - bin_ext.size()) + std::string(coll_ext);
}

std::string base_name(const std::string& path)
{
    const size_t slash = path.rfind('/');
    std::string b = slash == std::string::npos ? path : path.substr(slash + 1);
    // At most one ending is stripped, the first in this order that matches: "d/x.sigmf-meta" gives
    // "x". A name that is only an ending stays whole, since `ends_with` wants something before it.
    for (std::string_view ext : {bin_ext, coll_ext, std::string_view(".sigmf-meta")})
        if (ends_with(b, ext))
            return b.substr(0, b.size() - ext.size());
    return b;
}

std::string sha512_of_file(const std::string& path)
{
    // O_NOFOLLOW refuses a symbolic link at the last path step. O_NONBLOCK keeps the open from
    // waiting for a writer if the path is a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // If the context cannot be made or set up, `ok` is false, so the read loop and the final
    // digest step are both skipped.
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1;
    unsigned char buf[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read cut short by a signal is retried rather than taken as a failure.
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 is end of file, which is success; a negative one is an error, with errno
        // kept for the caller.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = EVP_DigestUpdate(ctx, buf, size_t(n)) == 1;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, md, &len) == 1;
    // errno is saved before freeing and closing, since either could change it.
    const int e = errno;
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    if (!ok) {
        // A failure that left errno at 0 still reports one (EIO), as the header promises.
        errno = e ? e : EIO;
        return {};
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // Each digest byte becomes two lower-case hex digits, high nibble first, so 0xa5 gives "a5"
    // and SHA-512's 64 bytes give 128 characters.
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::string collection_json(const std::vector<PartRef>& parts, bool complete, const std::string& stopped)
{
    using nlohmann::ordered_json;
    // ordered_json keeps keys in insertion order, so the text lists them as they are set here.
    ordered_json c;
    c[key::version] = value::sigmf_version;
    c[key::extensions] = ordered_json::array({{{key::extension_name, value::extension},
                                               {key::extension_version, value::extension_version},
                                               {key::extension_optional, true}}});
    c[key::description] = "one stream received by server " WAVEPATH_VERSION ", stored in parts in stream order";
    ordered_json streams = ordered_json::array();
    for (const auto& p : parts)
        streams.push_back({{key::stream_name, p.name}, {key::stream_hash, p.hash}});
    c[key::streams] = std::move(streams);
    c[key::complete] = complete;
    if (!stopped.empty())
        c[key::stopped] = stopped;
    ordered_json doc;
    doc[key::collection_doc] = std::move(c);
    // dump(1) indents each level by one space; the text ends in a newline.
    return doc.dump(1) + "\n";
}

bool write_collection(const std::string& path, const std::vector<PartRef>& parts, bool complete, bool sync,
                      std::string& failed, const std::string& stopped)
{
    return replace_file(path, path + ".tmp", collection_json(parts, complete, stopped),
                        Leftover::remove_with_empty_folder, sync, failed);
}

bool read_collection(const std::string& text, Collection& out, std::string& err)
{
    using nlohmann::json;
    // Parsing without exceptions: a syntax error yields a discarded value instead of throwing.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        err = "not a JSON object";
        return false;
    }
    const auto c = doc.find(key::collection_doc);
    if (c == doc.end() || !c->is_object()) {
        err = "no \"collection\" object";
        return false;
    }
    const auto v = c->find(key::version);
    if (v == c->end() || !v->is_string()) {
        err = "no core:version";
        return false;
    }
    Collection got;
    // A missing or non-boolean flag leaves `complete` false, and a non-string reason leaves
    // `stopped` empty, without failing the read.
    if (const auto done = c->find(key::complete); done != c->end() && done->is_boolean())
        got.complete = done->get<bool>();
    if (const auto why = c->find(key::stopped); why != c->end() && why->is_string())
        got.stopped = why->get<std::string>();
    const auto s = c->find(key::streams);
    // A collection without core:streams is accepted as one with no parts.
    if (s == c->end()) {
        out = std::move(got);
        return true;
    }
    if (!s->is_array()) {
        err = "core:streams is not a list";
        return false;
    }
    for (const auto& e : *s) {
        const auto n = e.is_object() ? e.find(key::stream_name) : e.end();
        const auto h = e.is_object() ? e.find(key::stream_hash) : e.end();
        if (n == e.end() || !n->is_string() || h == e.end() || !h->is_string()) {
            err = "an entry of core:streams is not {\"name\": TEXT, \"hash\": TEXT}";
            return false;
        }
        const std::string name = n->get<std::string>();
        // Every name is checked before any is kept, so one bad entry fails the whole read and
        // `out` stays as it was.
        if (!plain_name(name)) {
            err = "core:streams names '" + name + "', which is no recording in this folder";
            return false;
        }
        got.parts.push_back({name, h->get<std::string>()});
    }
    out = std::move(got);
    return true;
}

} // namespace recording
