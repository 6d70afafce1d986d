// The start and the end of a run of the DOS services: the one place that
// calls each part's own start and stop, in their order, so that no part of
// the services calls into another to set up or tear down.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "platform/base/progress.h"
#include "platform/base/run_mode.h"
#include "platform/base/signals.h"
#include "platform/containers/containers.h"
#include "platform/disks/overlays.h"
#include "platform/read_ahead/read_ahead.h"
#include "platform/services/services.h"
#include "platform/setup/setup.h"

using namespace host;

namespace {

void RaiseDescriptorLimit() {
  // One descriptor per level of the deepest directory.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

void SetReportOnly() {
  SetReportingOnly(true);
}

void SetJobs(unsigned jobs) {
  if (jobs == 0) {
    // As many as the cores this run may use, up to the point where more
    // threads only wait on one another.
    long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = CPU_COUNT(&allowed);
    jobs = static_cast<unsigned>(std::clamp<long>(cores, 1, 16));
  }
  SetWorkers(jobs);
  // The workers list directories too: a listing's helpers are a few.
  host::Containers.helpers = std::min(jobs - 1, 3u);
}

void SetReadAhead(const char* pattern, std::uint8_t mask, std::uint32_t minimum,
                  std::uint32_t tail) {
  SetPlan(pattern, mask, minimum, tail);
}

void SetWalkEnters(bool (*enters)(const std::string& path, const std::string& name)) {
  SetEnters(enters);
}

int StartDrives() {
  RaiseDescriptorLimit();
  StartSignals();
  ShowPlaceBy(&GetCurrentDirectory);
  return ChooseDefaultDrive();
}

void StopDrives() {
  // The workers first, as they read through the drives; the searches and
  // files before the drives they are part of.
  StopWorkers();
  StopSearches();
  StopFiles();
  StopPlaces();
  UnmapDrives();
  StopFileList();
  disks::ForgetWrittenBases();
  StopShares();
  ForgetListed();
  SetReportingOnly(false);
}
