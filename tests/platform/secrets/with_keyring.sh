#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with an unlocked
# gnome-keyring, so that the Secret Service backend is tested for real.
set -euo pipefail
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- bash -c '
  # The daemon forks into the background; it must not inherit the output
  # pipes, or CTest waits for it after the test has ended.
  echo -n "corvantis-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  export CORVANTIS_KEYRING_SESSION=1
  exec "$@"' bash "$@"
