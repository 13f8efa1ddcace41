# Sourced by the scripts that hold a session with `quillon sim` on a virtual line:
#   start_sim QUILLON LINE [SHOW]   starts the simulator with its line linked at LINE and waits
#                                   (up to 15 s) until it reports the connection open; from
#                                   then on its log is shown with SHOW before each line, or
#                                   dropped when SHOW is empty. Status 1 if it did not start.
#   stop_sim                        ends it and the reader of its log; harmless when none runs.
sim_pid=
sim_log_pid=

start_sim() {
  local quillon=$1 line=$2 show=${3:-} text ready=
  coproc SIM { exec "$quillon" sim --link "$line" 2>&1; }
  sim_pid=$SIM_PID
  # A descriptor of our own: bash keeps the coprocess's from background jobs.
  exec {sim_out}<&"${SIM[0]}"
  while IFS= read -r -t 15 text <&"$sim_out"; do
    [ -z "$show" ] || echo "$show$text"
    case $text in *"Connected to"*) ready=1; break ;; esac
  done
  [ -n "$ready" ] || return 1
  # Read on as it comes, so that the simulator never blocks on a full pipe.
  if [ -n "$show" ]; then
    while IFS= read -r text; do echo "$show$text"; done <&"$sim_out" &
  else
    cat <&"$sim_out" >/dev/null &
  fi
  sim_log_pid=$!
}

stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
  fi
  if [ -n "$sim_log_pid" ]; then
    wait "$sim_log_pid" 2>/dev/null || true
    sim_log_pid=
  fi
}
