#!/usr/bin/env bash
# Fetches Debian's cJSON source package into $1 (a folder of the build tree) and
# prints the unpacked source folder. The Windows build compiles it with mingw-w64;
# nothing fetched here is committed.
set -euo pipefail
dest=$(mkdir -p "$1" && cd "$1" && pwd)
if src=$(ls -d "$dest"/cjson-*/ 2>/dev/null | head -1) && [ -f "$src/cJSON.c" ]; then
  echo "${src%/}"; exit 0
fi
apt_dir="$dest/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
# A throw-away source list: the machine's own apt configuration stays untouched.
cat > "$apt_dir/sources.list" <<LIST
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian-security bookworm-security main
deb-src http://deb.debian.org/debian bookworm-updates main
LIST
opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
      -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
apt-get "${opts[@]}" update -qq >&2
(cd "$dest" && apt-get "${opts[@]}" source -qq cjson=1.7.15-1+deb12u4 >&2 2>/dev/null \
  || apt-get "${opts[@]}" source -qq cjson >&2)
src=$(ls -d "$dest"/cjson-*/ | head -1)
grep -q 'CJSON_VERSION_MINOR 7' "$src/cJSON.h" && grep -q 'CJSON_VERSION_PATCH 15' "$src/cJSON.h" \
  || { echo "unexpected cJSON version in $src" >&2; exit 1; }
echo "${src%/}"
