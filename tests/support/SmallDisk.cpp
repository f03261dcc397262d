/*
 * Wraps a command line so that it runs under `unshare -rm` with a tmpfs over one folder.
 * on_small_disk() only assembles the words and leaves running them to the caller, while
 * small_disk_unavailable() tries a real mount. The script copies the folder aside before mounting,
 * because the mount hides the original files. It ends the filler and removes its file before
 * taking the snapshot.
 */
#include "support/SmallDisk.h"

#include <sys/wait.h>

#include <chrono>

#include "support/Process.h"
#include "support/TempDir.h"

namespace TestSupport {

namespace {

// $1 folder, $2 snapshot, $3 size in KiB, $4 keep full (1/0), then the
// program's command line.
constexpr const char* kScript = R"(dir=$1; snap=$2; kib=$3; full=$4; shift 4
seed=$(mktemp -d) || exit 90
cp -a "$dir/." "$seed/" || exit 90
mount -t tmpfs -o "size=${kib}k" tmpfs "$dir" || exit 91
cp -a "$seed/." "$dir/" || exit 90
rm -rf "$seed"
filler=
if [ "$full" = 1 ]; then
  cat /dev/zero >> "$dir/.fill" 2>/dev/null
  (while :; do cat /dev/zero >> "$dir/.fill" 2>/dev/null; sleep 0.02; done) &
  filler=$!
fi
"$@"
status=$?
if [ -n "$filler" ]; then kill "$filler"; wait "$filler" 2>/dev/null; fi
rm -f "$dir/.fill"
cp -a "$dir/." "$snap/"
exit $status
)";

}  // namespace

std::string small_disk_unavailable() {
  TempDir probe("qvx-small-disk");
  try {
    SpawnOptions options;
    options.argv = {"unshare", "-rm", "sh", "-c", "mount -t tmpfs -o size=4k tmpfs \"$1\"", "sh",
                    probe.path().string()};
    pid_t pid = spawn(options);
    auto status = stop(pid, std::chrono::seconds(20), 0);
    // No status, death by a signal and a nonzero exit all count as unavailable.
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return "";
  } catch (const std::exception& e) {
    return std::string("unshare cannot be run: ") + e.what();
  }
  return "an unprivileged user and mount namespace with a tmpfs cannot be made here "
         "(unshare -rm failed)";
}

std::vector<std::string> on_small_disk(const SmallDisk& disk, const std::vector<std::string>& argv) {
  // The second "sh" becomes $0, so the folder is $1. After `shift 4`, "$@" is exactly the
  // program's command line, with its words passed on unsplit.
  std::vector<std::string> command = {"unshare", "-rm", "sh", "-c", kScript, "sh", disk.dir.string(),
                                      disk.snapshot.string(), std::to_string(disk.kib),
                                      disk.keep_full ? "1" : "0"};
  for (auto& part : host_command(argv)) command.push_back(std::move(part));
  return command;
}

}  // namespace TestSupport
