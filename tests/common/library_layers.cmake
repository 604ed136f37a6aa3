# Fails when the zivora_ libraries depend on each other in a circle, when a
# library links one of a higher layer or a service links a library of another
# service, when a file of src/ lies in no library's folder, when a file
# includes a header of a library that its own library does not reach through
# the libraries it links, or names a header of src/ otherwise than by its
# path from src/ in quotes, or when one namespace is defined on two floors.
# Run as a script: cmake -D GRAPH=<file> [-D FOLDERS=<file> -D LAYERS=<file>
# -D SOURCES=<src> [-D PLANT="<file> <header>"] [-D PLANT_LINK="<library>
# <library>"] [-D PLANT_NAMESPACE="<file> <namespace>"]]
# -P library_layers.cmake, where each line of GRAPH names a library and then
# the zivora_ libraries it links, each line of FOLDERS names a library and
# its folder below SOURCES, and LAYERS lists the top folders of SOURCES from
# the bottom layer up, one a line. To try the check itself, PLANT adds an
# include to a file (in angle brackets when written "<header>"), a file that
# does not exist included, PLANT_LINK adds a link to the graph, and
# PLANT_NAMESPACE adds a definition in a namespace to a file.
cmake_minimum_required(VERSION 3.25)
if(NOT GRAPH)
  message(FATAL_ERROR "GRAPH: the library graph file")
endif()
file(STRINGS "${GRAPH}" lines)
set(libraries "")
foreach(line IN LISTS lines)
  string(REPLACE " " ";" line "${line}")
  list(POP_FRONT line library)
  list(APPEND libraries ${library})
  set(links_${library} ${line})
endforeach()
if(PLANT_LINK)
  string(REPLACE " " ";" plant "${PLANT_LINK}")
  list(GET plant 0 library)
  list(GET plant 1 link)
  list(APPEND links_${library} ${link})
endif()

# Takes away, until none is left, a library that nothing left links (a top)
# or that links nothing left (a bottom); what stays lies on a circle or
# between two.
set(left ${libraries})
set(changed TRUE)
while(changed)
  set(changed FALSE)
  set(linked "")
  foreach(library IN LISTS left)
    foreach(link IN LISTS links_${library})
      if(link IN_LIST left)
        list(APPEND linked ${link})
      endif()
    endforeach()
  endforeach()
  foreach(library IN LISTS left)
    set(bottom TRUE)
    foreach(link IN LISTS links_${library})
      if(link IN_LIST left)
        set(bottom FALSE)
      endif()
    endforeach()
    if(bottom OR NOT library IN_LIST linked)
      list(REMOVE_ITEM left ${library})
      set(changed TRUE)
    endif()
  endforeach()
endwhile()

if(left)
  set(report "")
  foreach(library IN LISTS left)
    set(circle "")
    foreach(link IN LISTS links_${library})
      if(link IN_LIST left)
        list(APPEND circle ${link})
      endif()
    endforeach()
    list(JOIN circle " " circle)
    string(APPEND report "\n  ${library} -> ${circle}")
  endforeach()
  message(FATAL_ERROR "These libraries depend on each other in a circle:${report}\n"
                      "Put what the lower ones call back in a library below them.")
endif()
list(LENGTH libraries count)
message(STATUS "${count} libraries, no circle among them")

if(NOT FOLDERS)
  return()
endif()

# One library per folder: a header's folder names the library it belongs to.
file(STRINGS "${FOLDERS}" lines)
set(placed "")
foreach(line IN LISTS lines)
  string(REPLACE " " ";" line "${line}")
  list(GET line 0 library)
  list(GET line 1 folder)
  if(DEFINED library_in_${folder})
    message(FATAL_ERROR "${folder} holds two libraries: ${library_in_${folder}} and ${library}")
  endif()
  set(library_in_${folder} ${library})
  set(folder_of_${library} ${folder})
  list(APPEND placed ${library})
endforeach()

# A library's layer is the top folder it lies in. The services' layer is a
# floor of leaves: its second folder names a service, and what two services
# share lies in a library below both.
file(STRINGS "${LAYERS}" layers)
set(leaf_layer services)
foreach(library IN LISTS placed)
  string(REPLACE "/" ";" parts "${folder_of_${library}}")
  list(GET parts 0 layer)
  list(FIND layers ${layer} rank)
  if(rank LESS 0)
    message(FATAL_ERROR "${folder_of_${library}} of ${library} lies in no layer of ${LAYERS}")
  endif()
  set(layer_of_${library} ${layer})
  set(rank_of_${library} ${rank})
  set(service_of_${library} "")
  list(LENGTH parts depth)
  if(layer STREQUAL leaf_layer AND depth GREATER 1)
    list(GET parts 1 service)
    set(service_of_${library} ${leaf_layer}/${service})
  endif()
endforeach()

set(report "")
foreach(library IN LISTS placed)
  foreach(link IN LISTS links_${library})
    if(NOT link IN_LIST placed)
      continue()  # a library of the tests
    endif()
    if(rank_of_${link} GREATER rank_of_${library})
      string(APPEND report "\n  ${library} of ${layer_of_${library}} links ${link} "
                           "of the higher layer ${layer_of_${link}}")
    elseif(service_of_${library} AND service_of_${link}
           AND NOT service_of_${library} STREQUAL service_of_${link})
      string(APPEND report "\n  ${library} of ${service_of_${library}} links ${link} "
                           "of the other service ${service_of_${link}}")
    endif()
  endforeach()
endforeach()
if(report)
  message(FATAL_ERROR "Links against the layers:${report}\n"
                      "Move what both use into a library below them both; only app/ links "
                      "services.")
endif()
list(LENGTH placed count)
message(STATUS "${count} library folders, every link on its own layer or below, no service "
               "linking another")

# What each library reaches through its links.
foreach(library IN LISTS placed)
  set(reached "")
  set(pending ${links_${library}})
  while(pending)
    list(POP_FRONT pending link)
    if(NOT link IN_LIST reached)
      list(APPEND reached ${link})
      list(APPEND pending ${links_${link}})
    endif()
  endwhile()
  set(reaches_${library} ${reached})
endforeach()

# Every file of src/ lies in a library's folder itself, where the check of
# that library's includes reads it; a file of a subfolder would escape it.
file(GLOB_RECURSE files RELATIVE ${SOURCES} ${SOURCES}/*.h ${SOURCES}/*.cpp)
# A plant "<file> <what>" of src/: the file joins the files read, if new.
macro(read_plant plant file_var what_var)
  set(${file_var} "")
  set(${what_var} "")
  if(${plant})
    string(REPLACE " " ";" plant_words "${${plant}}")
    list(GET plant_words 0 ${file_var})
    list(GET plant_words 1 ${what_var})
    if(NOT ${${file_var}} IN_LIST files)
      list(APPEND files ${${file_var}})
    endif()
  endif()
endmacro()
read_plant(PLANT planted_file planted_include)

set(report "")
foreach(file IN LISTS files)
  get_filename_component(folder ${file} DIRECTORY)
  set(library ${library_in_${folder}})
  if(NOT library)
    string(APPEND report "\n  ${file} lies in ${folder}/, which holds no library")
    continue()
  endif()
  set(includes "")
  if(EXISTS ${SOURCES}/${file})
    file(STRINGS ${SOURCES}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  endif()
  if(PLANT AND file STREQUAL planted_file)
    if(planted_include MATCHES "^<")
      list(APPEND includes "#include ${planted_include}")
    else()
      list(APPEND includes "#include \"${planted_include}\"")
    endif()
  endif()
  foreach(include IN LISTS includes)
    string(REGEX REPLACE "^[^<\"]*[<\"]([^>\"]+)[>\"].*$" "\\1" header "${include}")
    if(include MATCHES "^[^<\"]*<")
      if(EXISTS ${SOURCES}/${header} AND NOT IS_DIRECTORY ${SOURCES}/${header})
        string(APPEND report "\n  ${file} includes <${header}>, a header of src/, in angle "
                             "brackets")
      endif()
      continue()  # a header of the system or of a library outside src/
    endif()
    if(header MATCHES "(^|/)\\.\\.?/" OR (NOT EXISTS ${SOURCES}/${header}
                                          AND EXISTS ${SOURCES}/${folder}/${header}))
      string(APPEND report "\n  ${file} includes \"${header}\" by a path relative to its own "
                           "folder")
      continue()
    endif()
    if(NOT EXISTS ${SOURCES}/${header})
      continue()  # a header of the system or of a library outside src/
    endif()
    get_filename_component(header_folder ${header} DIRECTORY)
    set(owner ${library_in_${header_folder}})
    if(NOT owner)
      string(APPEND report "\n  ${file} includes ${header}, which lies in no library's folder")
    elseif(NOT owner STREQUAL library AND NOT owner IN_LIST reaches_${library})
      string(APPEND report
             "\n  ${file} includes ${header} of ${owner}, which ${library} does not link")
    endif()
  endforeach()
endforeach()
if(report)
  message(FATAL_ERROR "Files against the links:${report}\n"
                      "Put each file in its library's folder, name each header of src/ by its "
                      "path from src/ in quotes, and link the library of each header, or move "
                      "what both use below them both.")
endif()
list(LENGTH files count)
message(STATUS "${count} files, each in a library's folder; every include follows the links")

# A namespace names where its code lives: each is defined on one floor, a
# layer or one service of the services' layer, so that a call site's
# qualifier tells the floor. A block of forward declarations only names a
# type of a lower floor and defines nothing. The root zivora:: holds the
# vocabulary platform and common share (errors, ASCII text).
read_plant(PLANT_NAMESPACE planted_namespace_file planted_namespace)
set(space "[ \t\r\n]")
set(forward_only
    "namespace${space}+zivora(::[a-z_0-9]+)+${space}*{(${space}*(class|struct|enum${space}+class|enum)${space}+[A-Za-z_0-9]+(${space}*:${space}*[A-Za-z_0-9:]+)?${space}*;)*${space}*}")
set(namespaces "")
foreach(file IN LISTS files)
  get_filename_component(folder ${file} DIRECTORY)
  set(library ${library_in_${folder}})
  set(content "")
  if(EXISTS ${SOURCES}/${file})
    file(READ ${SOURCES}/${file} content)
  endif()
  if(file STREQUAL planted_namespace_file)
    string(APPEND content "\nnamespace ${planted_namespace} {\nint planted;\n}\n")
  endif()
  string(REGEX REPLACE "//[^\n]*" "" content "${content}")
  string(REGEX REPLACE "${forward_only}" "" content "${content}")
  string(REGEX MATCHALL "namespace${space}+zivora(::[a-z_0-9]+)+${space}*{" openings "${content}")
  if(service_of_${library})
    set(floor ${service_of_${library}})
  else()
    set(floor ${layer_of_${library}})
  endif()
  foreach(opening IN LISTS openings)
    string(REGEX REPLACE "^namespace${space}+([a-z_0-9:]+)${space}*{$" "\\1" namespace "${opening}")
    string(MAKE_C_IDENTIFIER "${namespace}" key)
    if(NOT DEFINED floors_${key})
      set(floors_${key} "")
      list(APPEND namespaces ${namespace})
    endif()
    if(NOT floor IN_LIST floors_${key})
      list(APPEND floors_${key} ${floor})
      set(where_${key}_${floor} ${folder})
    endif()
  endforeach()
endforeach()
set(report "")
foreach(namespace IN LISTS namespaces)
  string(MAKE_C_IDENTIFIER "${namespace}" key)
  list(LENGTH floors_${key} count)
  if(count GREATER 1)
    set(places "")
    foreach(floor IN LISTS floors_${key})
      list(APPEND places "${floor} (${where_${key}_${floor}})")
    endforeach()
    list(JOIN places ", " places)
    string(APPEND report "\n  ${namespace} is defined on ${count} floors: ${places}")
  endif()
endforeach()
if(report)
  message(FATAL_ERROR "Namespaces across floors:${report}\n"
                      "Give each library a namespace named for its component; a lower "
                      "library's type is named by its own namespace.")
endif()
list(LENGTH namespaces count)
message(STATUS "${count} namespaces, each defined on one floor")
