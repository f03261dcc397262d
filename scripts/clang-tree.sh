# Sourced by scripts/test-sanitizers and scripts/test-fuzz: the one clang
# tree that both use, so that the libraries are compiled once for the unit
# tests under the address and undefined-behaviour sanitizers and for the
# libFuzzer targets. Every target carries address,undefined and the
# fuzzer-no-link coverage instrumentation (QVX_BUILD_FUZZ with QVX_SANITIZE);
# the address sanitizer's run-time provides the coverage callbacks, so the
# unit tests link without libFuzzer and only the fuzz targets link it.
# -O0 with line tables, as the gcc tree: about a quarter less compile time
# than -O1 over the shared libraries, which outweighs the fuzz targets'
# fewer executions in their fixed time; readable stacks, assertions on.
#
#   CLANG_TREE        the folder (default build-fuzz, or FUZZ_BUILD_DIR)
#   have_clang        true when clang and clang++ are installed
#   configure_clang_tree

CLANG_TREE="${FUZZ_BUILD_DIR:-build-fuzz}"

have_clang() {
  command -v clang >/dev/null 2>&1 && command -v clang++ >/dev/null 2>&1
}

configure_clang_tree() {
  CC=clang CXX=clang++ cmake -S . -B "$CLANG_TREE" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O0 -gline-tables-only" -DCMAKE_CXX_FLAGS_RELEASE="-O0 -gline-tables-only" \
    -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
    -DQVX_BUILD_TESTS=ON -DQVX_BUILD_BENCH=OFF -DQVX_SANITIZE=ON -DQVX_BUILD_FUZZ=ON >/dev/null
}
