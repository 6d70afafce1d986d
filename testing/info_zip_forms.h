// The forms of ZIP archive that Info-ZIP's zip makes, one row each: the
// tests that read ZIP records and those that walk ZIP archives run over the
// same table, so that a form added here is read and healed in both.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct InfoZipForm {
  const char* title;
  // A shell command, run in the directory to pack, that writes ../@ (@ stands
  // for the archive's name).
  const char* command;
  bool selfExtracting = false;  // the archive follows unzipsfx's program
};

inline const std::vector<InfoZipForm>& InfoZipForms() {
  static const std::vector<InfoZipForm> forms = {
      {"zip", "zip -q -r ../@ ."},
      {"zip stored", "zip -q -0 -r ../@ ."},
      {"zip best", "zip -q -9 -r ../@ ."},
      {"zip without directories", "zip -q -D -r ../@ ."},
      {"zip with a comment", "echo remark | zip -q -z -r ../@ ."},
      {"zip Zip64", "zip -q -fz -r ../@ ."},
      {"zip bzip2", "zip -q -Z bzip2 -r ../@ ."},
      {"zip to a pipe", "zip -q -r - . | cat > ../@"},
      {"zip with MS-DOS names", "zip -q -k -r ../@ ."},
      {"zip self-extracting", "zip -q -r ../@.zip . && cat /usr/bin/unzipsfx ../@.zip > ../@",
       true},
      {"zip self-extracting, adjusted",
       "zip -q -r ../@.zip . && cat /usr/bin/unzipsfx ../@.zip > ../@ && zip -q -A ../@", true},
  };
  return forms;
}

// form's command, writing ../name.
inline std::string InfoZipCommand(const InfoZipForm& form, const std::string& name) {
  std::string command = form.command;
  for (std::size_t at; (at = command.find('@')) != std::string::npos;) command.replace(at, 1, name);
  return command;
}

}  // namespace testing_support
