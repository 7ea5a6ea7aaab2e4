# What the demo needs from a build, one table for everyone who uses it: scripts/demo.sh builds exactly these targets,
# make_demo.sh takes what it packs and runs from these files (the real NVMe library is there for the README's packing
# commands, which the main job leaves ready to run), the end-to-end test of those commands gives its clone only these
# files, and demo_targets_test.sh checks that building each target name makes its file. Source it.

# "TARGET FILE" lines, FILE under the build's bin/ folder.
demo_targets_table() {
  cat <<'TABLE'
Parcelon        Parcelon
Drivesmith      Drivesmith
hollin_sim      nvme_sim/libhollin.so
hollin          libhollin.so
parcelon-pack   parcelon-pack
zpkg-bmc-node   zpkg-bmc-node
TABLE
}

# The target names, for cmake --build --target.
demo_targets() { demo_targets_table | awk '{ print $1 }'; }

# demo_built_file BIN_DIR TARGET: the path of the file TARGET makes.
demo_built_file() {
  local file
  file=$(demo_targets_table | awk -v target="$2" '$1 == target { print $2 }')
  if [ -z "$file" ]; then
    echo "demo_targets.sh: the demo does not build $2" >&2
    return 1
  fi
  printf '%s/%s\n' "$1" "$file"
}
