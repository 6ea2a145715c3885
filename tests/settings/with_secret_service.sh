#!/bin/sh
# Runs a command inside a private D-Bus session with a private gnome-keyring whose login keyring
# is created and unlocked, so libsecret talks to a real Secret Service. The keyring files live in
# a temporary HOME that is removed afterwards; the daemon ends with its session bus.
set -eu
dir=$(mktemp -d "${TMPDIR:-/tmp}/velloran-keyring-XXXXXX")
trap 'rm -rf "$dir"' EXIT INT TERM
mkdir -p "$dir/run" "$dir/data" "$dir/config"
chmod 700 "$dir/run"
export HOME="$dir" XDG_RUNTIME_DIR="$dir/run" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
# A command that a signal ended leaves the crash line; its status (128 + the signal) is passed on.
crash_line="$(cd "$(dirname "$0")/../fixtures/desktop" && pwd)/crash_line.py"
dbus-run-session -- sh -c '
  crash_line=$1
  shift
  printf "velloran-test" | gnome-keyring-daemon --unlock --components=secrets >"$HOME/keyring.env"
  "$@"
  status=$?
  "$crash_line" "$1" "$status"
  # The daemon also leaves when the bus goes; ending it here keeps the temporary HOME free.
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null |
    sed -n "s/^(uint32 \([0-9]*\),)$/\1/p" | while read -r pid; do kill "$pid" 2>/dev/null || true; done
  exit $status
' sh "$crash_line" "$@"
