#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test the program. Idempotent: it does nothing
# when all packages are already present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libsqlite3-dev sqlite3 libssl-dev libpq-dev libmariadb-dev freetds-bin libmongoc-dev libbson-dev
  libssh-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libxlsxwriter-dev libarchive-dev
  libargon2-dev libre2-dev uuid-dev zlib1g-dev libgtest-dev libgmock-dev libsodium-dev
  libbenchmark-dev libasio-dev libcpp-httplib-dev libmicrohttpd-dev libicu-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth
  postgresql-15 postgresql-client-15 mariadb-server mariadb-client redis-server redis-tools
  openssh-server openssh-client clickhouse-server clickhouse-client
  python3 python3-mockupdb putty-tools python3-botocore minisign jq curl openssl clang libclang-rt-14-dev
  nodejs unzip xdg-utils python3-openpyxl
)
# Some nodejs builds bring npm with them (and conflict with Debian's npm package); Debian's own
# nodejs needs it separately.
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  st=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$st" == "install ok installed" ]] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
