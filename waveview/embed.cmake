# Turns the page into a C++ string, so that the program serves it from itself.
file(READ ${IN} content)
string(FIND "${content}" ")wvpage\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw string's closing delimiter")
endif()
file(WRITE ${OUT} "// Made from waveview/page.html by embed.cmake.\nnamespace wv {\nextern const char page_html[] = R\"wvpage(${content})wvpage\";\n}\n")
