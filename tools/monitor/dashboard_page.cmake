# The dashboard page is edited as tools/monitor/dashboard.html and compiled
# in as a string, with the SHA-256 of its inline script (base64, as a
# Content-Security-Policy source) so that the page allows exactly that script.
set(ORVANDELIX_DASHBOARD_HTML ${CMAKE_CURRENT_LIST_DIR}/dashboard.html)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${ORVANDELIX_DASHBOARD_HTML} ${CMAKE_CURRENT_LIST_DIR}/dashboard_page.h.in)
file(READ ${ORVANDELIX_DASHBOARD_HTML} ORVANDELIX_DASHBOARD_PAGE)

string(FIND "${ORVANDELIX_DASHBOARD_PAGE}" "<script>" script_open)
string(FIND "${ORVANDELIX_DASHBOARD_PAGE}" "</script>" script_close REVERSE)
if(script_open EQUAL -1 OR script_close EQUAL -1)
  message(FATAL_ERROR "dashboard.html: one <script> element expected")
endif()
math(EXPR script_begin "${script_open} + 8")
math(EXPR script_length "${script_close} - ${script_begin}")
string(SUBSTRING "${ORVANDELIX_DASHBOARD_PAGE}" ${script_begin} ${script_length} dashboard_script)
string(FIND "${dashboard_script}" "<script" second_script)
if(NOT second_script EQUAL -1)
  message(FATAL_ERROR "dashboard.html: only one <script> element is allowed (its hash is the page's policy)")
endif()
string(FIND "${ORVANDELIX_DASHBOARD_PAGE}" ")PAGE\"" delimiter_in_page)
if(NOT delimiter_in_page EQUAL -1)
  message(FATAL_ERROR "dashboard.html: must not contain the string literal's delimiter )PAGE\"")
endif()
string(SHA256 script_sha256 "${dashboard_script}")

# Hex to base64, three bytes (six hex digits) at a time; 32 bytes leave two
# over, written with one '=' of padding.
set(base64_alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
set(ORVANDELIX_DASHBOARD_SCRIPT_HASH "")
foreach(offset RANGE 0 60 6)
  string(SUBSTRING "${script_sha256}" ${offset} 6 group)
  string(LENGTH "${group}" group_length)
  if(group_length EQUAL 4)
    set(group "${group}00")
  endif()
  math(EXPR value "0x${group}")
  foreach(shift 18 12 6 0)
    math(EXPR index "(${value} >> ${shift}) & 63")
    string(SUBSTRING "${base64_alphabet}" ${index} 1 digit)
    string(APPEND ORVANDELIX_DASHBOARD_SCRIPT_HASH "${digit}")
  endforeach()
endforeach()
string(SUBSTRING "${ORVANDELIX_DASHBOARD_SCRIPT_HASH}" 0 43 ORVANDELIX_DASHBOARD_SCRIPT_HASH)
string(APPEND ORVANDELIX_DASHBOARD_SCRIPT_HASH "=")

set(ORVANDELIX_DASHBOARD_DIR ${CMAKE_CURRENT_BINARY_DIR}/dashboard_page)
configure_file(${CMAKE_CURRENT_LIST_DIR}/dashboard_page.h.in ${ORVANDELIX_DASHBOARD_DIR}/dashboard_page.h @ONLY)
