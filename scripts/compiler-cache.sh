# Sourced by setup.sh and test.sh: with ccache installed (the test setup installs it), every
# build directory configured afterwards compiles through it. Paths are hashed relative to the
# checkout, so another clone of the same sources on this machine reuses the objects; the four
# builds of a test run (release, ASan, TSan, fuzz) still compile everything once each from cold.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
fi
