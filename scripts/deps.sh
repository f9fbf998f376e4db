#!/usr/bin/env bash
# Installs the Debian packages that are missing: "build" for building the
# programs and their manual pages, "test" for building and running every
# test as well (the browser tests, the GlusterFS test, the fuzz targets and
# the Debian package's tests), "bench" for the benchmarks' comparisons.
# Installs as root, or through sudo; otherwise names what is missing.
set -euo pipefail
what="${1:-test}"
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v pkg-config >/dev/null || need+=(pkg-config)
[ -f /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake ] || need+=(libgtest-dev libgmock-dev)
[ -f /usr/include/boost/beast/http/basic_parser.hpp ] || need+=(libboost-dev)
[ -f /usr/include/openssl/ssl.h ] || need+=(libssl-dev)
# cpp-httplib: the HTTP client of formweb's tests and benchmarks.
[ -f /usr/include/httplib.h ] || need+=(libcpp-httplib-dev)
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
[ -f /usr/include/sodium.h ] || need+=(libsodium-dev)
# The manual pages (pandoc) and the Debian package (dpkg-shlibdeps, file).
command -v pandoc >/dev/null || need+=(pandoc)
command -v dpkg-shlibdeps >/dev/null || need+=(dpkg-dev)
command -v file >/dev/null || need+=(file)
if [ "$what" = bench ]; then
  command -v sqlite3 >/dev/null || need+=(sqlite3)
  # web_bench inserts into sqlite3 from many threads through the library.
  [ -f /usr/include/sqlite3.h ] || need+=(libsqlite3-dev)
fi
if [ "$what" = test ]; then
  command -v clang++ >/dev/null || need+=(clang)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
  command -v chromium >/dev/null || need+=(chromium)
  command -v chromedriver >/dev/null || need+=(chromium-driver)
  /usr/bin/python3 -c 'import selenium' 2>/dev/null || need+=(python3-selenium)
  # The browser tests install axe-core from the npm registry.
  command -v npm >/dev/null || need+=(npm)
  [ -x /usr/sbin/glusterd ] || need+=(glusterfs-server)
  [ -x /usr/sbin/glusterfs ] || need+=(glusterfs-client)
  # The Debian package's tests: read (man, readelf), installed and run in a
  # throwaway root.
  command -v readelf >/dev/null || need+=(binutils)
  command -v man >/dev/null || need+=(man-db)
  command -v curl >/dev/null || need+=(curl)
  # formweb's TLS test makes a certificate.
  command -v openssl >/dev/null || need+=(openssl)
  command -v ip >/dev/null || need+=(iproute2)
  command -v adduser >/dev/null || need+=(adduser)
  command -v systemd-analyze >/dev/null || need+=(systemd)
fi
[ ${#need[@]} -eq 0 ] && exit 0
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    sudo=(sudo)
  else
    echo "deps.sh: missing Debian packages (install them as root): ${need[*]}" >&2
    exit 1
  fi
fi
echo "deps.sh: installing ${need[*]}" >&2
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${need[@]}"
