# Turns a file of the page into a C++ string named VAR (default page_html), so
# that the program serves it from itself.
if(NOT VAR)
  set(VAR page_html)
endif()
file(READ ${IN} content)
string(FIND "${content}" ")wvpage\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw string's closing delimiter")
endif()
get_filename_component(from ${IN} NAME)
file(WRITE ${OUT} "// Made from waveview/${from} by embed.cmake.\nnamespace wv {\nextern const char ${VAR}[] = R\"wvpage(${content})wvpage\";\n}\n")
