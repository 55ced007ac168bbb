# Sourced by scripts/build and scripts/package for the Windows cross build:
# the installer's build (build/package-windows) compiles what the test build
# (build/windows) compiled, with the same flags, in another folder. Through
# ccache, with paths taken relative to the checkout, it reuses those objects
# instead of compiling them again. Sets windows_ccache to the configure options
# (none without ccache).
windows_ccache=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  windows_ccache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
