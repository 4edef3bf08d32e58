#!/usr/bin/env bash
# Installs what the build needs on a Debian machine, as root; with --test also
# what the tests need. Idempotent: packages already present are left as they
# are. The package managers' own output goes to a log, shown only on failure.
#   scripts/deps.sh          the build (and the demo)
#   scripts/deps.sh --test   also the test suites; their Python packages at the
#                            versions pinned in scripts/test-constraints.txt
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(g++ cmake ninja-build libeigen3-dev python3-dev python3-pip)
apt_test_packages=(libgtest-dev qemu-user-static)
pip_packages=(numpy "scikit-build-core>=0.10" cmake ninja)
pip_test_packages=(pytest scipy scikit-learn hypothesis mpmath)

if [[ "${1:-}" == "--test" ]]; then
  apt_packages+=("${apt_test_packages[@]}")
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
quietly() {
  "$@" >"$log" 2>&1 || { cat "$log" >&2; return 1; }
}

missing=()
for pkg in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  quietly apt-get update -q
  quietly apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

python=${PYTHON:-python3}
# Debian's own interpreter refuses pip installs unless told otherwise.
export PIP_BREAK_SYSTEM_PACKAGES=1
pip=("$python" -m pip install --disable-pip-version-check --root-user-action=ignore --progress-bar off)
quietly "${pip[@]}" "${pip_packages[@]}"
if [[ "${1:-}" == "--test" ]]; then
  quietly "${pip[@]}" -c scripts/test-constraints.txt "${pip_test_packages[@]}"
fi
