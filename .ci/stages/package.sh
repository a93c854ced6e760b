#!/usr/bin/env bash
# CI: the amd64 Debian packages (build-pkg/, installed under /usr). The package test builds
# them with CPack, unpacks them with dpkg -x, starts the unpacked daemon on a private socket
# and runs the unpacked keystow and bumpcheck; the packages are left in build-pkg/packages/.
# As root on Debian 12 it installs what it needs first.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=scripts/lib/install.sh
. "$root/scripts/lib/install.sh"

# dpkg-shlibdeps (dpkg-dev) and file: CPack's dependency list; binutils: readelf.
ci_install cmake make g++ pkg-config file dpkg-dev binutils libfmt-dev libssl-dev

cd "$root"
cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
    -DKEYSTOW_BUILD_TESTS=OFF -DKEYSTOW_PACKAGE_TESTS=ON >/dev/null
cmake --build build-pkg -j2
ctest --test-dir build-pkg --output-on-failure
(cd build-pkg && cpack -G DEB >/dev/null)
for deb in build-pkg/packages/*.deb; do
    echo "== $deb"
    dpkg-deb -f "$deb" Package Version Architecture Depends
    dpkg -c "$deb"
done
