// Whether this run only reports: nothing may be written or renamed, on any
// kind of drive.
#pragma once

namespace host {

bool ReportingOnly();
void SetReportingOnly(bool on);

}  // namespace host
