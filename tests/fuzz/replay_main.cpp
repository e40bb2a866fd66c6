// The corpus replay of a fuzz target without libFuzzer: every file named on
// the command line through LLVMFuzzerTestOneInput once, in order. The
// sanitizer tree links the targets with it, so that make test replays the
// corpora with the compiler and sanitizers of the other tests; the fuzz tree
// links libFuzzer's own main instead, which does the same with these
// arguments and fuzzes without them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "replay: cannot read %s\n", argv[i]);
            return 1;
        }
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // a copy of exactly the file's length, as libFuzzer passes it: a read
        // past the end is the sanitizer's to catch
        std::vector<uint8_t> data(bytes.begin(), bytes.end());
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    std::printf("replay: %d inputs\n", argc - 1);
    return 0;
}
