# The manual page and the install layout, checked by CTest.
#
# Included from tests/CMakeLists.txt, this file registers the tests. Each test runs this same file
# again as a script (cmake -P) with DOCS_CHECK naming the check, so the checks need nothing but
# CMake and the formatters.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(vmx_man_page ${PROJECT_SOURCE_DIR}/man/vmxbmp.1)
  set(vmx_messages ${PROJECT_SOURCE_DIR}/src/messages/messages.hpp)
  find_program(VMX_MANDOC mandoc)
  find_program(VMX_GROFF groff)
  set(vmx_docs_check ${CMAKE_COMMAND} -DPAGE=${vmx_man_page} -DMANDOC=${VMX_MANDOC}
                     -DGROFF=${VMX_GROFF})

  add_test(NAME ManPageLint
           COMMAND ${vmx_docs_check} -DDOCS_CHECK=lint -P ${CMAKE_CURRENT_LIST_FILE})
  add_test(NAME ManPageGroff
           COMMAND ${vmx_docs_check} -DDOCS_CHECK=groff -P ${CMAKE_CURRENT_LIST_FILE})
  set(vmxart_man_page ${PROJECT_SOURCE_DIR}/man/vmxart.1)
  add_test(NAME VmxartManPageLint
           COMMAND ${CMAKE_COMMAND} -DPAGE=${vmxart_man_page} -DMANDOC=${VMX_MANDOC}
                   -DDOCS_CHECK=lint -P ${CMAKE_CURRENT_LIST_FILE})
  add_test(NAME VmxartManPageGroff
           COMMAND ${CMAKE_COMMAND} -DPAGE=${vmxart_man_page} -DGROFF=${VMX_GROFF}
                   -DDOCS_CHECK=groff -P ${CMAKE_CURRENT_LIST_FILE})
  add_test(NAME DocsMessages
           COMMAND ${vmx_docs_check} -DDOCS_CHECK=messages -DHEADER=${vmx_messages}
                   -P ${CMAKE_CURRENT_LIST_FILE})
  add_test(NAME DocsCheckerSelfTest
           COMMAND ${vmx_docs_check} -DDOCS_CHECK=selftest -DHEADER=${vmx_messages}
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/docs-selftest
                   -P ${CMAKE_CURRENT_LIST_FILE})
  add_test(NAME InstallLayout
           COMMAND ${vmx_docs_check} -DDOCS_CHECK=install -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DCONFIG=$<CONFIG> -DBINDIR=${CMAKE_INSTALL_BINDIR}
                   -DMANDIR=${CMAKE_INSTALL_MANDIR}
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/install-check
                   -DVMXART_PAGE=${vmxart_man_page}
                   -P ${CMAKE_CURRENT_LIST_FILE})
  set_tests_properties(ManPageLint ManPageGroff VmxartManPageLint VmxartManPageGroff DocsMessages
                       DocsCheckerSelfTest InstallLayout PROPERTIES LABELS docs SKIP_REGULAR_EXPRESSION "skipped: " TIMEOUT 120)
  return()
endif()

# ---- Script mode ---------------------------------------------------------------------------------

cmake_minimum_required(VERSION 3.20)

# Runs a command; sets <prefix>_rc, <prefix>_out and <prefix>_err in the caller.
macro(vmx_run prefix)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE ${prefix}_rc OUTPUT_VARIABLE ${prefix}_out
                  ERROR_VARIABLE ${prefix}_err)
endmacro()

function(vmx_need_tool tool name)
  if(NOT tool OR NOT EXISTS "${tool}")
    message("skipped: ${name} is not installed")
    set(vmx_tool_missing TRUE PARENT_SCOPE)
  else()
    set(vmx_tool_missing FALSE PARENT_SCOPE)
  endif()
endfunction()

# mandoc reports every warning on standard error and with a non-zero status; either fails.
function(vmx_check_lint page)
  vmx_run(lint ${MANDOC} -T lint -W warning ${page})
  if(NOT lint_rc EQUAL 0 OR NOT lint_out STREQUAL "" OR NOT lint_err STREQUAL "")
    message(FATAL_ERROR "mandoc -T lint (status ${lint_rc}):\n${lint_out}${lint_err}")
  endif()
endfunction()

# The page is UTF-8 with Japanese text: groff needs preconv (-k) and a device that has the glyphs.
function(vmx_check_groff page)
  vmx_run(roff ${GROFF} -k -Tutf8 -ww -man -z ${page})
  if(NOT roff_rc EQUAL 0 OR NOT roff_err STREQUAL "")
    message(FATAL_ERROR "groff -k -Tutf8 -ww -man -z (status ${roff_rc}):\n${roff_err}")
  endif()
endfunction()

# Reads every "constexpr char kName[] = ..." of the message table. Sets vmx_message_names and, for
# each name, vmx_message_<name> to the text with its escapes decoded.
function(vmx_read_messages header)
  file(READ "${header}" rest)
  set(names)
  while(TRUE)
    string(FIND "${rest}" "constexpr char k" at)
    if(at EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${rest}" ${at} -1 rest)
    string(FIND "${rest}" ";" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "${header}: unterminated declaration")
    endif()
    string(SUBSTRING "${rest}" 0 ${end} decl)
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${rest}" ${end} -1 rest)
    if(NOT decl MATCHES "^constexpr char (k[A-Za-z0-9_]+)\\[\\] *=")
      message(FATAL_ERROR "${header}: cannot read the declaration: ${decl}")
    endif()
    set(name ${CMAKE_MATCH_1})
    # Adjacent literals are one text.
    set(text "")
    while(decl MATCHES "\"(([^\"\\\\]|\\\\.)*)\"")
      set(literal "${CMAKE_MATCH_1}")
      string(FIND "${decl}" "\"${literal}\"" from)
      string(LENGTH "\"${literal}\"" length)
      math(EXPR from "${from} + ${length}")
      string(SUBSTRING "${decl}" ${from} -1 decl)
      string(APPEND text "${literal}")
    endwhile()
    string(REPLACE "\\n" "\n" text "${text}")
    string(REPLACE "\\t" "\t" text "${text}")
    string(REPLACE "\\r" "\r" text "${text}")
    if(text MATCHES "\\\\")
      message(FATAL_ERROR "${header}: ${name} has an escape this check does not decode")
    endif()
    list(APPEND names ${name})
    set(vmx_message_${name} "${text}" PARENT_SCOPE)
  endwhile()
  set(vmx_message_names ${names} PARENT_SCOPE)
endfunction()

# The source of one section (".SH name" up to the next ".SH"), with the font, hyphenation and
# dash escapes taken out, so that message texts can be found in it as a reader sees them.
function(vmx_page_section page_text name out)
  string(FIND "${page_text}" "\n.SH ${name}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the manual page has no section ${name}")
  endif()
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${page_text}" ${at} -1 section)
  string(FIND "${section}" "\n.SH " end)
  if(NOT end EQUAL -1)
    string(SUBSTRING "${section}" 0 ${end} section)
  endif()
  string(REGEX REPLACE "\\\\f[BIRP]" "" section "${section}")
  string(REPLACE "\\-" "-" section "${section}")
  string(REPLACE "\\&" "" section "${section}")
  string(REPLACE "\\%" "" section "${section}")
  string(REPLACE "\\e" "\\" section "${section}")
  set(${out} "${section}" PARENT_SCOPE)
endfunction()

# A regular expression for one line of a message: printf directives stand for a placeholder word
# of the page, and a run of blanks for any white space.
function(vmx_piece_regex piece out)
  string(REGEX REPLACE "([][\\\\^$.|?*+(){}])" "\\\\\\1" re "${piece}")
  string(REGEX REPLACE " +" "[ \t\n]+" re "${re}")
  string(REGEX REPLACE "%[0-9]*[sd]" "[^ \t\n]+" re "${re}")
  set(${out} "${re}" PARENT_SCOPE)
endfunction()

# Where a message must be documented: the command descriptions under COMMANDS, the usage text in
# DESCRIPTION, every other text under DIAGNOSTICS.
function(vmx_section_of name out)
  if(name MATCHES "^kDesc")
    set(${out} COMMANDS PARENT_SCOPE)
  elseif(name STREQUAL "kUsage")
    set(${out} DESCRIPTION PARENT_SCOPE)
  else()
    set(${out} DIAGNOSTICS PARENT_SCOPE)
  endif()
endfunction()

function(vmx_check_messages header page)
  file(READ "${page}" page_text)
  foreach(section NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS ENVIRONMENT FILES "OUTPUT FILES"
                  "EXIT STATUS" DIAGNOSTICS EXAMPLES "SEE ALSO")
    vmx_page_section("${page_text}" "${section}" ignored)
  endforeach()

  vmx_read_messages("${header}")
  list(LENGTH vmx_message_names count)
  if(count LESS 20)
    message(FATAL_ERROR "${header}: only ${count} messages found; the table changed shape")
  endif()

  set(missing "")
  foreach(name IN LISTS vmx_message_names)
    vmx_section_of(${name} where)
    vmx_page_section("${page_text}" "${where}" section)
    # Lines and tab-separated columns are checked one by one; blank lines and lone directives
    # carry nothing to look for.
    string(REGEX REPLACE "[\n\r\t]" "\n" rest "${vmx_message_${name}}")
    string(APPEND rest "\n")
    while(NOT rest STREQUAL "")
      string(FIND "${rest}" "\n" cut)
      string(SUBSTRING "${rest}" 0 ${cut} piece)
      math(EXPR cut "${cut} + 1")
      string(SUBSTRING "${rest}" ${cut} -1 rest)
      string(STRIP "${piece}" piece)
      string(REGEX REPLACE "%[0-9]*[sd]" "" literal "${piece}")
      string(STRIP "${literal}" literal)
      if(literal STREQUAL "")
        continue()
      endif()
      vmx_piece_regex("${piece}" re)
      if(NOT section MATCHES "${re}")
        string(APPEND missing "  ${name}: \"${piece}\" is not in ${where}\n")
      endif()
    endwhile()
  endforeach()
  if(NOT missing STREQUAL "")
    message(FATAL_ERROR "${page} does not show these texts of ${header}:\n${missing}")
  endif()
  message(STATUS "${count} messages found in the manual page")
endfunction()

# Runs this file as a script with the given definitions; sets sub_rc and sub_log in the caller.
macro(vmx_run_check)
  set(vmx_args)
  foreach(definition ${ARGN})
    list(APPEND vmx_args "-D${definition}")
  endforeach()
  vmx_run(sub ${CMAKE_COMMAND} -DMANDOC=${MANDOC} -DGROFF=${GROFF} ${vmx_args}
          -P ${CMAKE_CURRENT_LIST_FILE})
  set(sub_log "${sub_out}${sub_err}")
endmacro()

# The checks must fail on the faults they exist for, and pass a page without them.
function(vmx_self_test)
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}")
  file(WRITE "${WORK}/clean.1" ".TH PROBE 1 2026-01-01 \"probe 1\" \"User Commands\"\n"
                               ".SH NAME\nprobe \\- a page for the checker\n"
                               ".SH DESCRIPTION\nText.\n")
  file(WRITE "${WORK}/broken.1" ".TH PROBE 1\n.SH NAME\nprobe \\- a page for the checker\n"
                                ".SH DESCRIPTION\n.XX\nText.\n")
  set(failures "")
  foreach(check lint groff)
    if(check STREQUAL "lint")
      set(tool "${MANDOC}")
    else()
      set(tool "${GROFF}")
    endif()
    if(NOT tool OR NOT EXISTS "${tool}")
      continue()
    endif()
    vmx_run_check(DOCS_CHECK=${check} PAGE=${WORK}/clean.1)
    if(NOT sub_rc EQUAL 0)
      string(APPEND failures "${check} rejects a clean page:\n${sub_log}\n")
    endif()
    vmx_run_check(DOCS_CHECK=${check} PAGE=${WORK}/broken.1)
    if(sub_rc EQUAL 0)
      string(APPEND failures "${check} passes a page with an unknown macro\n")
    endif()
  endforeach()

  vmx_run_check(DOCS_CHECK=messages HEADER=${HEADER} PAGE=${PAGE})
  if(NOT sub_rc EQUAL 0)
    string(APPEND failures "messages rejects the real page and table:\n${sub_log}\n")
  endif()

  # A message reworded in the program but not in the page.
  file(READ "${HEADER}" header_text)
  string(REPLACE "が見つかりません。" "が見あたりません。" drifted "${header_text}")
  if(drifted STREQUAL header_text)
    message(FATAL_ERROR "the not-found message is gone from ${HEADER}; update this self-test")
  endif()
  file(WRITE "${WORK}/drifted.hpp" "${drifted}")
  vmx_run_check(DOCS_CHECK=messages HEADER=${WORK}/drifted.hpp PAGE=${PAGE})
  if(sub_rc EQUAL 0 OR NOT sub_log MATCHES "kNotFound")
    string(APPEND failures "messages misses a reworded message:\n${sub_log}\n")
  endif()

  # A message the page no longer explains: its entry taken out of DIAGNOSTICS.
  file(READ "${PAGE}" page_text)
  string(REGEX REPLACE "\n[^\n]*テンンポラリ\\[[^\n]*\\]\\\\fP\n" "\n" shorter "${page_text}")
  if(shorter STREQUAL page_text)
    message(FATAL_ERROR "no entry for the temporary-directory report in ${PAGE}")
  endif()
  file(WRITE "${WORK}/shorter.1" "${shorter}")
  vmx_run_check(DOCS_CHECK=messages HEADER=${HEADER} PAGE=${WORK}/shorter.1)
  if(sub_rc EQUAL 0 OR NOT sub_log MATCHES "kTempIs")
    string(APPEND failures "messages misses an entry taken out of the page:\n${sub_log}\n")
  endif()

  # A placeholder is not a wildcard for the words around it.
  string(REPLACE "\\fB無効なオプション\\fP \\fItext\\fP" "\\fB無効な\\fP \\fItext\\fP" loose
                 "${page_text}")
  if(loose STREQUAL page_text)
    message(FATAL_ERROR "no entry for the invalid-option message in ${PAGE}")
  endif()
  file(WRITE "${WORK}/loose.1" "${loose}")
  vmx_run_check(DOCS_CHECK=messages HEADER=${HEADER} PAGE=${WORK}/loose.1)
  if(sub_rc EQUAL 0 OR NOT sub_log MATCHES "kInvalidOption")
    string(APPEND failures "messages accepts a shortened message:\n${sub_log}\n")
  endif()

  if(NOT failures STREQUAL "")
    message(FATAL_ERROR "${failures}")
  endif()
  file(REMOVE_RECURSE "${WORK}")
endfunction()

function(vmx_check_install)
  file(REMOVE_RECURSE "${WORK}")
  set(ENV{DESTDIR} "${WORK}")
  set(config)
  if(CONFIG)
    set(config --config ${CONFIG})
  endif()
  vmx_run(inst ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr/local ${config})
  if(NOT inst_rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${inst_rc}):\n${inst_out}${inst_err}")
  endif()

  foreach(dir BINDIR MANDIR)
    if(IS_ABSOLUTE "${${dir}}")
      set(${dir}_path "${WORK}${${dir}}")
    else()
      set(${dir}_path "${WORK}/usr/local/${${dir}}")
    endif()
  endforeach()
  set(program "${BINDIR_path}/vmxbmp")
  set(page "${MANDIR_path}/man1/vmxbmp.1")
  foreach(file "${program}" "${page}")
    if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()

  file(SHA256 "${page}" installed)
  file(SHA256 "${PAGE}" source)
  if(NOT installed STREQUAL source)
    message(FATAL_ERROR "${page} differs from ${PAGE}")
  endif()

  # The installed program runs on its own: without arguments it shows its usage and succeeds.
  set(ENV{LC_ALL} "")
  set(ENV{LC_CTYPE} "")
  set(ENV{LANG} "C.UTF-8")
  vmx_run(usage "${program}")
  if(NOT usage_rc EQUAL 0 OR NOT usage_out MATCHES "usage : vmxbmp\\.exe commnad")
    message(FATAL_ERROR "${program} without arguments (${usage_rc}):\n${usage_out}${usage_err}")
  endif()

  set(art "${BINDIR_path}/vmxart")
  set(art_page "${MANDIR_path}/man1/vmxart.1")
  foreach(file "${art}" "${art_page}")
    if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
  file(SHA256 "${art_page}" installed)
  file(SHA256 "${VMXART_PAGE}" source)
  if(NOT installed STREQUAL source)
    message(FATAL_ERROR "${art_page} differs from ${VMXART_PAGE}")
  endif()
  vmx_run(version "${art}" --version)
  if(NOT version_rc EQUAL 0 OR NOT version_out MATCHES "^vmxart [0-9]")
    message(FATAL_ERROR "${art} --version (${version_rc}):\n${version_out}${version_err}")
  endif()
  file(REMOVE_RECURSE "${WORK}")
endfunction()

if(DOCS_CHECK STREQUAL "lint")
  vmx_need_tool("${MANDOC}" mandoc)
  if(NOT vmx_tool_missing)
    vmx_check_lint("${PAGE}")
  endif()
elseif(DOCS_CHECK STREQUAL "groff")
  vmx_need_tool("${GROFF}" groff)
  if(NOT vmx_tool_missing)
    vmx_check_groff("${PAGE}")
  endif()
elseif(DOCS_CHECK STREQUAL "messages")
  vmx_check_messages("${HEADER}" "${PAGE}")
elseif(DOCS_CHECK STREQUAL "selftest")
  vmx_self_test()
elseif(DOCS_CHECK STREQUAL "install")
  vmx_check_install()
else()
  message(FATAL_ERROR "unknown DOCS_CHECK '${DOCS_CHECK}'")
endif()
