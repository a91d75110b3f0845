#!/bin/sh
# The X server of the Wine tests: xvfb_session.sh start|stop DISPLAY_NUMBER PID_FILE
# Wine's windows (the loader's window, its message boxes) appear on it. Wine's desktop process,
# started when the prefix boots, fixes the display driver of the whole session, so the server
# must run before the first Wine program does.
set -eu
action=$1 number=$2 pid_file=$3
socket=/tmp/.X11-unix/X$number
case $action in
start)
  # A server left by an interrupted run serves just as well.
  if [ -S "$socket" ] && [ -f "$pid_file" ] && kill -0 "$(cat "$pid_file")" 2>/dev/null; then exit 0; fi
  if [ -S "$socket" ] && [ -e "/tmp/.X$number-lock" ]; then
    echo "display :$number is taken by another X server: choose another with -DKRO_XVFB_DISPLAY=N" >&2
    exit 1
  fi
  # -noreset: a server that resets when its last client leaves refuses clients meanwhile.
  setsid Xvfb ":$number" -screen 0 1280x1024x24 -nolisten tcp -noreset </dev/null >/dev/null 2>&1 &
  echo $! >"$pid_file"
  # It accepts clients once its socket exists; at most 10 s.
  i=0
  while [ ! -S "$socket" ]; do
    kill -0 "$(cat "$pid_file")" 2>/dev/null || { echo "Xvfb :$number did not start" >&2; exit 1; }
    i=$((i + 1))
    [ "$i" -le 100 ] || { echo "Xvfb :$number: no socket after 10 s" >&2; exit 1; }
    sleep 0.1
  done
  ;;
stop)
  if [ -f "$pid_file" ]; then kill "$(cat "$pid_file")" 2>/dev/null || true; rm -f "$pid_file"; fi
  ;;
esac
