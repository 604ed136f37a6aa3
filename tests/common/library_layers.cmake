# Fails when the zivora_ libraries depend on each other in a circle, when a
# library links one of a higher layer, a service links a library of another
# service or a service other than the table's links a library of the table's
# floors, when a file of src/ lies in no library's folder or a target
# compiles a file of another library's folder (or none compiles a source
# file), when a file includes a header of a library that the target
# compiling it does not reach through the libraries it links, or names a
# header of src/ otherwise than by its path from src/ in quotes, when one
# namespace is defined on two floors, and when a run finds nothing to check.
# Run as a script: cmake -D GRAPH=<file> [-D FOLDERS=<file> -D LAYERS=<file>
# -D TARGET_SOURCES=<file> -D SOURCES=<src> [-D PLANT="<file> <header>"]
# [-D PLANT_LINK="<library> <library>"] [-D PLANT_SOURCE="<target> <file>"]
# [-D PLANT_UNLISTED=<file>] [-D PLANT_NAMESPACE="<file> <opening>"]]
# -P library_layers.cmake, where each line of GRAPH names a target and then
# the zivora_ libraries it links, each line of FOLDERS names a library and
# its folder below SOURCES, each line of TARGET_SOURCES names a target and
# the files of SOURCES it compiles, and LAYERS lists the top folders of
# SOURCES from the bottom layer up, one a line. To try the check itself,
# PLANT adds an include to a file (in angle brackets when written
# "<header>"; a file that does not exist joins the sources of its folder's
# library), PLANT_LINK adds a link to the graph, PLANT_SOURCE a file to a
# target's sources, PLANT_UNLISTED takes a file out of every target's
# sources, and PLANT_NAMESPACE appends a namespace opened as written (for
# instance "namespace zivora { namespace center {") and a definition in it
# to a file.
cmake_minimum_required(VERSION 3.25)
if(NOT GRAPH)
  message(FATAL_ERROR "GRAPH: the library graph file")
endif()
file(STRINGS "${GRAPH}" lines)
if(NOT lines)
  message(FATAL_ERROR "No library in the graph:\n  ${GRAPH}")
endif()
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
if(NOT lines)
  message(FATAL_ERROR "No library folder in the list of folders:\n  ${FOLDERS}")
endif()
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

# The table's components and the Store that builds them are the table
# service's own floors: another service takes what it shares with the table
# from a library below them, so that none reaches the Store's state.
set(table_floors table assembly)
set(table_service ${leaf_layer}/table)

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
    elseif(service_of_${library} AND NOT service_of_${library} STREQUAL table_service
           AND layer_of_${link} IN_LIST table_floors)
      string(APPEND report "\n  ${library} of ${service_of_${library}} links ${link} "
                           "of ${layer_of_${link}}, on which only ${table_service} builds")
    endif()
  endforeach()
endforeach()
if(report)
  message(FATAL_ERROR "Links against the layers:${report}\n"
                      "Move what both use into a library below them both; only app/ links "
                      "services, and only the table service the table's components.")
endif()
list(LENGTH placed count)
message(STATUS "${count} library folders, every link on its own layer or below, no service "
               "linking another")

# What each target reaches through its links.
foreach(library IN LISTS libraries)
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

# The files read are those the targets compile and the headers beside them
# in their libraries' folders; every other file of src/ is a fault: one in a
# folder that holds no library escapes every check, and a source file that no
# target compiles is dead. A target compiles only files of its own folder
# (an executable: of a library it links), so that a file's folder names the
# library whose links it may use.
file(GLOB_RECURSE present RELATIVE ${SOURCES} ${SOURCES}/*.h ${SOURCES}/*.cpp)
if(NOT present)
  message(FATAL_ERROR "No file to check in the source folder:\n  ${SOURCES}")
endif()
if(NOT TARGET_SOURCES)
  message(FATAL_ERROR "TARGET_SOURCES: the files each target compiles")
endif()
file(STRINGS "${TARGET_SOURCES}" lines)
set(compiled "")
# `source` is compiled by `compiling_target`: `compiled` lists each source
# once, `compilers_<source>` the targets that compile it.
macro(note_compiler source compiling_target)
  string(MAKE_C_IDENTIFIER "${source}" key)
  if(NOT DEFINED compilers_${key})
    set(compilers_${key} "")
    list(APPEND compiled ${source})
  endif()
  list(APPEND compilers_${key} ${compiling_target})
endmacro()
foreach(line IN LISTS lines)
  string(REPLACE " " ";" line "${line}")
  list(POP_FRONT line target)
  foreach(file IN LISTS line)
    note_compiler(${file} ${target})
  endforeach()
endforeach()
if(NOT compiled)
  message(FATAL_ERROR "No target compiles a file of src/ by the list of sources:\n  "
                      "${TARGET_SOURCES}")
endif()

# A plant "<file> <what>" of src/: a file that does not exist joins the tree
# as a source of its folder's library, as a developer adding it would make it.
macro(read_plant plant file_var what_var)
  set(${file_var} "")
  set(${what_var} "")
  if(${plant})
    string(FIND "${${plant}}" " " space_at)
    string(SUBSTRING "${${plant}}" 0 ${space_at} ${file_var})
    math(EXPR space_at "${space_at} + 1")
    string(SUBSTRING "${${plant}}" ${space_at} -1 ${what_var})
    if(NOT ${${file_var}} IN_LIST present)
      list(APPEND present ${${file_var}})
      get_filename_component(plant_folder ${${file_var}} DIRECTORY)
      string(MAKE_C_IDENTIFIER "${${file_var}}" key)
      if(library_in_${plant_folder} AND ${${file_var}} MATCHES "\\.cpp$")
        set(compilers_${key} ${library_in_${plant_folder}})
        list(APPEND compiled ${${file_var}})
      endif()
    endif()
  endif()
endmacro()
read_plant(PLANT planted_file planted_include)
read_plant(PLANT_NAMESPACE planted_namespace_file planted_namespace)
if(PLANT_SOURCE)
  string(REPLACE " " ";" plant "${PLANT_SOURCE}")
  list(GET plant 0 target)
  list(GET plant 1 file)
  note_compiler(${file} ${target})
endif()
if(PLANT_UNLISTED)
  list(REMOVE_ITEM compiled ${PLANT_UNLISTED})
  string(MAKE_C_IDENTIFIER "${PLANT_UNLISTED}" key)
  unset(compilers_${key})
endif()

set(report "")
set(files "")
foreach(file IN LISTS present compiled)
  if(file IN_LIST files)
    continue()
  endif()
  list(APPEND files ${file})
  get_filename_component(folder ${file} DIRECTORY)
  set(owner ${library_in_${folder}})
  string(MAKE_C_IDENTIFIER "${file}" key)
  if(NOT owner)
    string(APPEND report "\n  ${file} lies in ${folder}/, which holds no library")
  elseif(NOT file IN_LIST present)
    string(APPEND report "\n  ${file}, compiled into ${compilers_${key}}, is not a file of "
                         "${SOURCES}")
  elseif(NOT DEFINED compilers_${key})
    if(file MATCHES "\\.h$")
      set(compilers_${key} ${owner})  # a header beside its library's sources
    else()
      string(APPEND report "\n  ${file} lies in the folder of ${owner}, which does not "
                           "compile it")
    endif()
  endif()
  set(libraries_compiling "")
  foreach(target IN LISTS compilers_${key})
    if(target IN_LIST placed)
      list(APPEND libraries_compiling ${target})
      if(owner AND NOT target STREQUAL owner)
        string(APPEND report "\n  ${file}, compiled into ${target}, lies in the folder of "
                             "${owner}")
      endif()
    elseif(owner AND NOT owner IN_LIST links_${target})
      string(APPEND report "\n  ${file}, compiled into ${target}, lies in the folder of "
                           "${owner}, which ${target} does not link")
    endif()
  endforeach()
  list(LENGTH libraries_compiling count)
  if(count GREATER 1)
    list(JOIN libraries_compiling " and " libraries_compiling)
    string(APPEND report "\n  ${file} is compiled into two libraries: ${libraries_compiling}")
  endif()
endforeach()
if(report)
  message(FATAL_ERROR "Files outside their libraries:${report}\n"
                      "Put each file in the folder of the library that compiles it, and list "
                      "each source file in that library's sources.")
endif()

# Each include follows the links of every target that compiles the file.
foreach(file IN LISTS files)
  get_filename_component(folder ${file} DIRECTORY)
  string(MAKE_C_IDENTIFIER "${file}" key)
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
      continue()
    endif()
    foreach(target IN LISTS compilers_${key})
      if(NOT owner STREQUAL target AND NOT owner IN_LIST reaches_${target})
        string(APPEND report
               "\n  ${file} includes ${header} of ${owner}, which ${target} does not link")
      endif()
    endforeach()
  endforeach()
endforeach()
if(report)
  message(FATAL_ERROR "Files against the links:${report}\n"
                      "Name each header of src/ by its path from src/ in quotes, and link the "
                      "library of each header, or move what both use below them both.")
endif()
list(LENGTH files count)
message(STATUS "${count} files, each in its library's folder; every include follows the links")

# A namespace names where its code lives: each is defined on one floor, a
# layer or one service of the services' layer, so that a call site's
# qualifier tells the floor. A namespace counts as its top component below
# zivora (zivora::center::detail is zivora::center), however it is opened:
# "namespace zivora::center {" or "namespace zivora { namespace center {".
# A block of forward declarations only names a type of a lower floor and
# defines nothing. The root zivora:: holds the vocabulary platform and
# common share (errors, ASCII text).
set(space "[ \t\r\n]")
set(word "[A-Za-z_0-9]")
# Comments, string and character literals (raw ones too), which may hold
# braces or the word namespace, go first, each as a whole from its start.
set(raw_text "R\"${word}*\\(([^)]|\\)+[^)\"A-Za-z_0-9]|\\)+${word}+[^)\"A-Za-z_0-9])*\\)${word}*\"")
set(literal
    "${raw_text}|\"([^\"\\\\\n]|\\\\.)*\"|'([^'\\\\\n]|\\\\.)*'|//[^\n]*|/\\*([^*]|\\*+[^*/])*\\*+/")
set(forward_only
    "namespace${space}+zivora(::[a-z_0-9]+)+${space}*{(${space}*(class|struct|enum${space}+class|enum)${space}+${word}+(${space}*:${space}*[A-Za-z_0-9:]+)?${space}*;)*${space}*}")
# The openings and braces in order; a word that merely ends in "namespace"
# is taken whole so that it opens nothing.
set(scope_token "${word}namespace|namespace${space}+[A-Za-z_0-9:]+${space}*{|namespace${space}*{|[{}]")
set(namespaces "")
set(report "")
foreach(file IN LISTS files)
  get_filename_component(folder ${file} DIRECTORY)
  set(library ${library_in_${folder}})
  set(content "")
  if(EXISTS ${SOURCES}/${file})
    file(READ ${SOURCES}/${file} content)
  endif()
  if(file STREQUAL planted_namespace_file)
    string(REGEX REPLACE "[^{]" "" closing "${planted_namespace}")
    string(REPLACE "{" "}" closing "${closing}")
    string(APPEND content "\n${planted_namespace}\nint planted;\n${closing}\n")
  endif()
  string(REGEX REPLACE "${literal}" " " content "${content}")
  string(REGEX REPLACE "${forward_only}" "" content "${content}")
  string(REGEX MATCHALL "${scope_token}" tokens "${content}")
  if(service_of_${library})
    set(floor ${service_of_${library}})
  else()
    set(floor ${layer_of_${library}})
  endif()
  # The scopes open at each token: a namespace's name, "-" for an anonymous
  # one (which adds no component) and "#" for any other brace.
  set(scopes "")
  set(paired TRUE)
  foreach(token IN LISTS tokens)
    if(token STREQUAL "}")
      if(NOT scopes)
        set(paired FALSE)
        break()
      endif()
      list(POP_BACK scopes)
    elseif(token STREQUAL "{")
      list(APPEND scopes "#")
    elseif(token MATCHES "^${word}namespace$")
      continue()
    elseif(token MATCHES "^namespace${space}*{$")
      list(APPEND scopes "-")
    else()
      string(REGEX REPLACE "^namespace${space}+([A-Za-z_0-9:]+)${space}*{$" "\\1" name "${token}")
      if(NOT "#" IN_LIST scopes)
        set(path ${scopes} ${name})
        list(REMOVE_ITEM path "-")
        list(JOIN path "::" path)
        string(REPLACE "::" ";" path "${path}")
        list(LENGTH path depth)
        list(GET path 0 root)
        if(root STREQUAL "zivora" AND depth GREATER 1)
          list(GET path 1 top)
          set(namespace zivora::${top})
          string(MAKE_C_IDENTIFIER "${namespace}" key)
          if(NOT DEFINED floors_${key})
            set(floors_${key} "")
            list(APPEND namespaces ${namespace})
          endif()
          if(NOT floor IN_LIST floors_${key})
            list(APPEND floors_${key} ${floor})
            set(where_${key}_${floor} ${folder})
          endif()
        endif()
      endif()
      list(APPEND scopes ${name})
    endif()
  endforeach()
  # A brace the reading above took wrongly would hide what follows it.
  if(scopes OR NOT paired)
    string(APPEND report "\n  ${file}: its braces do not pair up once comments and literals "
                         "are left out, so its namespaces cannot be told")
  endif()
endforeach()
foreach(namespace IN LISTS namespaces)
  string(MAKE_C_IDENTIFIER "${namespace}" key)
  list(LENGTH floors_${key} count)
  if(count GREATER 1)
    list(SORT floors_${key})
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
if(NOT namespaces)
  list(LENGTH files count)
  message(FATAL_ERROR "No namespace below zivora in ${count} files: they were read wrongly")
endif()
list(LENGTH namespaces count)
message(STATUS "${count} namespaces, each defined on one floor")
