# Sourced by the other scripts, from the checkout's root: the Python that tarq_py is
# installed into and tested with, the compiler flags of CI builds, and apt installs.

# Inside an active virtual environment or conda environment, that environment's python;
# otherwise the checkout's own .venv (scripts/setup.sh creates it), so that nothing is
# ever installed into the system's Python (Debian and Ubuntu refuse that anyway).
tarq_python() {
  if [ -n "${VIRTUAL_ENV:-}" ]; then
    echo "$VIRTUAL_ENV/bin/python"
  elif [ -n "${CONDA_PREFIX:-}" ]; then
    echo "$CONDA_PREFIX/bin/python"
  else
    echo "$PWD/.venv/bin/python"
  fi
}

# CI (CI=true) treats compiler warnings as errors; a user's build only shows them. Pass
# "${werror_cmake[@]}" to cmake and "${werror_pip[@]}" to pip install; both say it either
# way, so that a build directory configured by one never keeps the other's setting.
werror=OFF
[ "${CI:-}" = true ] && werror=ON
werror_cmake=(-DTARQ_WERROR=$werror)
werror_pip=(--config-settings=cmake.define.TARQ_WERROR=$werror)

# Installs the given Debian packages that are not installed yet.
apt_install() {
  local missing=() p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing with apt: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
}

pip_quiet=(--quiet --disable-pip-version-check --root-user-action=ignore)
