# The views that no window of the program shows, as their headers and the
# READMEs of their folders say, are not linked into the program: a note that
# calls a view unused beside a program that carries it would disagree (a
# view's meta-object code compiled with every other view's once pulled one
# in whole).
#   cmake -DPROGRAM=<the program> -DNM=<nm> -P unshown_views.cmake
if(NOT PROGRAM OR NOT NM)
  message(FATAL_ERROR "unshown_views.cmake: PROGRAM and NM are needed")
endif()
execute_process(COMMAND ${NM} -C --defined-only ${PROGRAM} OUTPUT_VARIABLE _symbols RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${PROGRAM}")
endif()
set(_faults 0)
foreach(_view corvantis::gui::BotInterfaceMultiAccountMonitor corvantis::gui::model::TradeMaturationSettingsPanel)
  string(FIND "${_symbols}" "${_view}" _at)
  if(NOT _at EQUAL -1)
    message(SEND_ERROR "${PROGRAM} links ${_view}, a view that no window shows")
    math(EXPR _faults "${_faults} + 1")
  endif()
endforeach()
if(_faults GREATER 0)
  message(FATAL_ERROR "${_faults} view(s) that no window shows are linked into the program")
endif()
