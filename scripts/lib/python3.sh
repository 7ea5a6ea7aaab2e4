# python3 as a function: the system's interpreter, the one install-deps.sh installs the project's Python modules
# for. A version manager's "python3" first on PATH may be another interpreter, and its start-up scripts cost close
# to half a second per start (the end-to-end tests start it dozens of times). Source it.
python3() {
  if [ -x /usr/bin/python3 ]; then /usr/bin/python3 "$@"; else command python3 "$@"; fi
}
