#!/usr/bin/env bash
# deps.sh [programs|build|all|bench]: installs the Debian 12 packages the build and the tests
# need, skipping those already present. With "programs", only what building and running the three
# programs needs (scripts/run.sh); with "build", what configuring and building every tree needs:
# the test run installs the rest (the checkers, peers and the virtual X server) while its first
# tree builds. "bench" adds to "all" the peers only the benchmarks run, which no test needs.
set -euo pipefail

program_packages=(
  # toolchain
  g++ cmake ninja-build pkg-config
  # libraries
  libdcmtk-dev libtbb-dev libfmt-dev libicu-dev nlohmann-json3-dev libtomlplusplus-dev
  libcurl4-openssl-dev libzip-dev libssl-dev libdnnl-dev libpng-dev
  libjpeg62-turbo-dev libgif-dev  # snapshots (JPEG) and recordings (GIF)
  # GPU compute: Vulkan headers, the shader compiler and validator (the loader is opened at run time)
  libvulkan-dev glslc spirv-tools
  # the viewer's window and GUI (GLFW 3.3, Dear ImGui 1.86 with its GLFW and OpenGL3 backends)
  libglfw3-dev libimgui-dev libgl-dev libopengl-dev libx11-dev libxrandr-dev
  # the viewer's fonts, embedded at build time: text, monospace, pictographs
  fonts-dejavu-core fonts-hack fonts-symbola
  # Mesa's OpenGL and Vulkan drivers for the viewer's window
  libgl1-mesa-dri mesa-vulkan-drivers
)
build_packages=(
  "${program_packages[@]}"
  git ca-certificates python3
  clang-19  # the second compiler
  clang-format-19 clang-tidy-19  # the layout and lint checks of the test run
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
)
run_packages=(
  # independent checkers the tests run
  dcmtk dicom3tools python3-pydicom python3-numpy python3-pil openssl strace
  python3-gdcm  # the de-identification profile's table, an independent list for the anonymiser check
  # the GPU tests: the Khronos validation layer over lavapipe (Vulkan on the CPU)
  vulkan-validationlayers
  # the real viewer under a virtual X server: Xvfb, window queries, input, screenshots
  xvfb xauth x11-utils xdotool python3-xlib imagemagick
  openbox  # a window manager for the tool windows' keep-on-top check
  zenity  # the desktop folder dialog, driven once for real
  # peers the benchmarks time against
  plastimatch elastix python3-scipy
  pngnq  # the GIF quantiser's peer
  python3-skimage  # the isodose shells' peer (marching cubes)
  # the fuzz targets (scripts/fuzz_nn.sh)
  libclang-rt-19-dev
  # the MCP schema check and client tests (Ajv and the MCP SDK, installed by npm from the lock files)
  nodejs
)
bench_packages=(
  # the networks' peer, on an optimised BLAS: Debian's torch calls libblas.so.3, which is the
  # netlib reference unless OpenBLAS provides it
  python3-torch libopenblas0-pthread
  dcm2niix  # the series loads' peer
)
case "${1:-all}" in
  programs) packages=("${program_packages[@]}") ;;
  build) packages=("${build_packages[@]}") ;;
  all) packages=("${build_packages[@]}" "${run_packages[@]}") ;;
  bench) packages=("${build_packages[@]}" "${run_packages[@]}" "${bench_packages[@]}") ;;
  *) echo "usage: deps.sh [programs|build|all|bench]" >&2 ; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm comes with some builds of nodejs; Debian packages it on its own.
if { [ "${1:-all}" = all ] || [ "${1:-all}" = bench ]; } && ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: these Debian packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
