#include "platform/base/run_mode.h"

namespace host {

namespace {
bool ReportOnly = false;
}  // namespace

bool ReportingOnly() {
  return ReportOnly;
}

void SetReportingOnly(bool on) {
  ReportOnly = on;
}

}  // namespace host
