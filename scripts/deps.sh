#!/usr/bin/env bash
# Installs what building and testing need and this machine lacks.
#   deps.sh programs the PC and board programs alone, native (make demo, make live)
#   deps.sh native   the PC programs, their tests and the benchmarks
#   deps.sh all      also the board build: cross compiler, qemu-arm, GoogleTest sources;
#                    and the fuzz targets' clang
#   deps.sh fuzz     the native tools and the fuzz targets' clang, libFuzzer, llvm-symbolizer
#   deps.sh package  the programs' tools, the cross compiler, and what makes and checks the
#                    Debian packages (make package, make test-package)
set -euo pipefail
scope=${1:-all}

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

have_cmd g++ || need+=(g++)
have_cmd cmake || need+=(cmake)
have_cmd ninja || need+=(ninja-build)
have_cmd python3 || need+=(python3)
have_pkg nlohmann-json3-dev || need+=(nlohmann-json3-dev) # the sidecar (server, wavetool, waveview)
have_pkg libcpp-httplib-dev || need+=(libcpp-httplib-dev) # waveview's HTTP
have_pkg libssl-dev || need+=(libssl-dev) # the SHA-512 of each part a collection lists (libcrypto)
have_pkg libkissfft-dev || need+=(libkissfft-dev)       # waveview's spectra (BSD; not FFTW, which is GPL)
have_cmd pkg-config || need+=(pkg-config)
# trees that compile the same file with the same flags (the tests', the
# packages', make install's) compile it once
have_cmd ccache || need+=(ccache)
# Debian's hardening flags, for every tree of this machine's compilers
have_cmd dpkg-buildflags || need+=(dpkg-dev)

# make package: the board's programs cross-built, Debian's build flags and
# dpkg-shlibdeps (dpkg-dev), file; its test: lintian, man (man-db) and
# systemd-analyze (systemd); the board package's programs run under qemu-arm
# for their help texts
if [ "$scope" = all ] || [ "$scope" = package ]; then
    have_cmd dpkg-shlibdeps && have_cmd dpkg-buildflags || need+=(dpkg-dev)
    have_cmd file || need+=(file) # how CPack tells the programs from the other files
    have_cmd lintian || need+=(lintian)
    have_cmd man || need+=(man-db)
    have_cmd systemd-analyze || need+=(systemd)
fi
if [ "$scope" = package ]; then
    have_cmd arm-linux-gnueabihf-g++ || need+=(g++-arm-linux-gnueabihf)
    have_cmd qemu-arm || need+=(qemu-user)
fi

root=$(cd "$(dirname "$0")/.." && pwd)
npm_deps() {
    [ "$root/node_modules/.package-lock.json" -nt "$root/package-lock.json" ] && return 0
    echo "installing npm packages (package-lock.json) into $root/node_modules"
    (cd "$root" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
}

if [ "$scope" != programs ] && [ "$scope" != package ]; then
    have_pkg libgtest-dev || need+=(libgtest-dev)
    if [ "$scope" = all ]; then
        have_cmd arm-linux-gnueabihf-g++ || need+=(g++-arm-linux-gnueabihf)
        have_cmd qemu-arm || need+=(qemu-user)
        have_pkg googletest || need+=(googletest)
    fi
    if [ "$scope" = all ] || [ "$scope" = fuzz ]; then
        have_cmd clang++ || need+=(clang)
        have_pkg libclang-rt-dev || need+=(libclang-rt-dev) # libFuzzer and the sanitizers' runtimes
        have_cmd llvm-symbolizer || need+=(llvm)             # source lines in sanitizer reports
    fi
    have_pkg libbenchmark-dev || need+=(libbenchmark-dev)
    have_cmd clang-format-19 || need+=(clang-format-19) # make test checks the sources' format
    [ -x /usr/bin/time ] || need+=(time)
    # the receiver's tests: ss and ip (iproute2), unshare and nsenter (util-linux)
    have_cmd ss && have_cmd ip || need+=(iproute2)
    have_cmd unshare && have_cmd nsenter || need+=(util-linux)
    # the crash test kills the receiver's children at exact system calls (strace's fault injection)
    have_cmd strace || need+=(strace)
    # the capture descriptions' tests validate SigMF metadata (the system's python3)
    have_pkg python3-jsonschema || need+=(python3-jsonschema)
    # the receiver under systemd's own socket activation tool
    have_cmd systemd-socket-activate || need+=(systemd)
    # waveview's browser test: chromium, driven by puppeteer-core from npm
    # (installed into the repository, from package-lock.json)
    have_cmd chromium || need+=(chromium)
    have_cmd node || need+=(nodejs)
    have_cmd npm || need+=(npm)
    # waveview's spectra and measurements against numpy and scipy.signal.welch,
    # run with the system's python3
    have_pkg python3-scipy || need+=(python3-scipy)
else
    npm_deps() { :; }
fi

[ ${#need[@]} -eq 0 ] && { npm_deps; exit 0; }

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${need[*]}" >&2
    echo "install them with: sudo apt-get install ${need[*]}" >&2
    exit 1
fi
echo "installing: ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${need[@]}" >/dev/null
npm_deps
