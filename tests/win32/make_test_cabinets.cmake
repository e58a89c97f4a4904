# Makes the packages the Windows installer tests unpack, with gcab, into OUTPUT_DIR:
#   app.cab          stored:     console.exe App.exe readme.txt data/Big.bin
#   app-z.cab        compressed: the same
#   app-patched.cab  compressed: console.exe readme.txt, then xx/evil.txt xa/evil.txt
#                    keep.txx/inner.txt xb/evil.txt, then data/Big.bin; the test patches one of
#                    the middle names into a bad one (gcab writes only clean names)
#   app-long.cab     stored: readme.txt, then a 250-letter name in data/, too long for a device
#                    path, then console.exe
# cmake -DGCAB=... -DOUTPUT_DIR=... -P make_test_cabinets.cmake
set(source ${OUTPUT_DIR}/source)
file(REMOVE_RECURSE ${source})
file(WRITE ${source}/console.exe "new console")
file(WRITE ${source}/App.exe "new app")
file(WRITE ${source}/readme.txt "new readme")
# Letters that compress poorly enough to fill several data blocks, the same at every build.
string(RANDOM LENGTH 150000 RANDOM_SEED 7 big)
file(WRITE ${source}/data/Big.bin "${big}")
foreach(bad IN ITEMS xx/evil.txt xa/evil.txt keep.txx/inner.txt xb/evil.txt)
  file(WRITE ${source}/${bad} "evil")
endforeach()
string(REPEAT "x" 250 long)
file(WRITE ${source}/data/${long} "long")

function(make_cabinet name options)
  execute_process(COMMAND ${GCAB} ${options} ${OUTPUT_DIR}/${name} ${ARGN}
                  WORKING_DIRECTORY ${source} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gcab could not make ${name}")
  endif()
endfunction()
make_cabinet(app.cab -c console.exe App.exe readme.txt data/Big.bin)
make_cabinet(app-z.cab -cz console.exe App.exe readme.txt data/Big.bin)
make_cabinet(app-patched.cab -cz console.exe readme.txt xx/evil.txt xa/evil.txt
             keep.txx/inner.txt xb/evil.txt data/Big.bin)
make_cabinet(app-long.cab -c readme.txt data/${long} console.exe)
# The test compares the installed file with this one.
file(COPY ${source}/data/Big.bin DESTINATION ${OUTPUT_DIR})
