#!/usr/bin/env bash
# Runs the README's two commands as a new user of a stock Debian or Ubuntu machine would:
# on a fresh clone of this checkout's last commit, in a clean environment (env -i, the
# standard system PATH, a new HOME), so that the system's python3 is the one found. Then
# checks that tarq_py went into the clone's .venv, made from that python3, and that the
# system's site-packages are exactly as they were (file names, sizes, modification
# times). Not run by CI: scripts/setup.sh may install apt packages (python3-venv,
# python3-dev). CMAKE_BUILD_PARALLEL_LEVEL, when set, is passed on to limit the builds.
# The clone is removed when the check passes and kept for a look when it fails.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/tarq-fresh-XXXXXX)
clone=$work/tarq_py
mkdir "$work/home"
git clone --quiet "$repo" "$clone"

clean=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$work/home" LANG=C.UTF-8)
[ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ] && clean+=(CMAKE_BUILD_PARALLEL_LEVEL="$CMAKE_BUILD_PARALLEL_LEVEL")
python=$("${clean[@]}" sh -c 'command -v python3')
echo "fresh-machine check: $clone, HOME=$work/home, python3 is $python ($("$python" --version))"

# Every directory of the system's Python that pip could install into, the user's own
# site-packages of the new HOME included (it must not appear).
site_dirs=$("${clean[@]}" "$python" -c "import site; print('\n'.join(site.getsitepackages() + [site.getusersitepackages()]))")
snapshot() {
  local dir
  while read -r dir; do
    if [ -d "$dir" ]; then
      find "$dir" -printf '%p %s %T@\n'
    else
      echo "$dir absent"
    fi
  done <<<"$site_dirs" | LC_ALL=C sort
}
snapshot >"$work/site-before"

cd "$clone"
"${clean[@]}" bash scripts/demo.sh
"${clean[@]}" bash scripts/test.sh

snapshot >"$work/site-after"
if ! diff "$work/site-before" "$work/site-after"; then
  echo "fresh-machine check: FAILED, the system's site-packages changed (clone kept in $work)" >&2
  exit 1
fi
installed=$("${clean[@]}" .venv/bin/python -c "import tarq_py; print(tarq_py.__file__)")
case "$installed" in
  "$clone/.venv/"*) ;;
  *) echo "fresh-machine check: FAILED, tarq_py was imported from $installed (clone kept in $work)" >&2; exit 1 ;;
esac
home=$(sed -n 's/^home = //p' .venv/pyvenv.cfg)
if [ "$home" != "$(dirname "$python")" ]; then
  echo "fresh-machine check: FAILED, .venv was made from $home, not from $python (clone kept in $work)" >&2
  exit 1
fi
echo "fresh-machine check: tarq_py installed in $installed"
echo "fresh-machine check: the system's site-packages unchanged ($(grep -vc ' absent$' "$work/site-before") entries in: $(echo $site_dirs))"
echo "fresh-machine check: passed"
cd /
rm -rf "$work"
