# Writes OUTPUT, a header defining ORVELLA_COMMIT: the source tree's commit
# (short hash, "-modified" when tracked files differ from it), or "unknown"
# outside a git checkout. Run at every build; the file is rewritten only
# when the text changes, so an unchanged commit rebuilds nothing.
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
if(failed OR commit STREQUAL "")
  set(commit "unknown")
else()
  execute_process(COMMAND git -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE changes ERROR_QUIET)
  if(NOT changes STREQUAL "")
    string(APPEND commit "-modified")
  endif()
endif()
# Like configure_file, file(CONFIGURE) leaves an unchanged file untouched.
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "#pragma once\n#define ORVELLA_COMMIT \"${commit}\"\n" @ONLY)
