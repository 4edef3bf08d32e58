#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine, as root.
# Idempotent: packages already present are left as they are.
#   scripts/deps.sh          build dependencies only
#   scripts/deps.sh --test   also the Python packages the tests compare against
set -euo pipefail

apt_packages=(g++ cmake ninja-build libeigen3-dev libtbb-dev libgtest-dev python3-dev python3-pip)
missing=()
for pkg in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

python=${PYTHON:-python3}
# Debian's own interpreter refuses pip installs unless told otherwise.
export PIP_BREAK_SYSTEM_PACKAGES=1
pip_packages=(numpy "scikit-build-core>=0.10" cmake ninja)
if [[ "${1:-}" == "--test" ]]; then
  pip_packages+=(pytest scipy scikit-learn hypothesis)
fi
"$python" -m pip install -q --disable-pip-version-check --root-user-action=ignore "${pip_packages[@]}"
