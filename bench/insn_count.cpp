// A qemu user-mode TCG plugin that counts the guest instructions a program
// executes: the board build's counterpart of callgrind's count on the PC.
//   qemu-arm -plugin libinsn_count.so,out=FILE PROGRAM ...
// writes the total to FILE (standard error without out=) when the program
// ends. Debian's qemu-user takes plugins but ships neither the example
// plugins nor their header, so the few entry points used are declared here
// as qemu's plugin interface (version 1, qemu 7.x and later) defines them.
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" {
using qemu_plugin_id_t = uint64_t;
struct qemu_info_t; // not looked at
struct qemu_plugin_tb;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
using tb_trans_cb = void (*)(qemu_plugin_id_t, qemu_plugin_tb*);
using udata_cb = void (*)(qemu_plugin_id_t, void*);
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, tb_trans_cb cb);
size_t qemu_plugin_tb_n_insns(const qemu_plugin_tb* tb);
void qemu_plugin_register_vcpu_tb_exec_inline(qemu_plugin_tb* tb, qemu_plugin_op op, void* ptr, uint64_t imm);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, udata_cb cb, void* userdata);

__attribute__((visibility("default"))) extern const int qemu_plugin_version;
__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc,
                                                               char** argv);
}

const int qemu_plugin_version = 1;

namespace {

// One thread in a board program: a plain counter, added to inline at the
// start of every translated block by the block's instruction count.
uint64_t executed = 0;
// No destructor: qemu may call on_exit after the plugin's static objects are
// destroyed.
char out_path[4096];

void on_translate(qemu_plugin_id_t, qemu_plugin_tb* tb)
{
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &executed, qemu_plugin_tb_n_insns(tb));
}

void on_exit(qemu_plugin_id_t, void*)
{
    FILE* f = !out_path[0] ? stderr : std::fopen(out_path, "w");
    if (!f)
        return;
    std::fprintf(f, "instructions %llu\n", static_cast<unsigned long long>(executed));
    if (f != stderr)
        std::fclose(f);
}

} // namespace

int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t*, int argc, char** argv)
{
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "out=", 4) != 0) {
            std::fprintf(stderr, "insn_count: unknown argument '%s' (out=FILE)\n", argv[i]);
            return -1;
        }
        if (std::strlen(argv[i] + 4) >= sizeof out_path) {
            std::fprintf(stderr, "insn_count: out= path too long\n");
            return -1;
        }
        std::strcpy(out_path, argv[i] + 4);
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, on_exit, nullptr);
    return 0;
}
