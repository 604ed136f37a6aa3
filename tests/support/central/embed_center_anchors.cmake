# Writes OUT, the header of the Center's QA flavour: the text of the central
# stand-in's test-anchors.json (ANCHORS).
file(READ ${ANCHORS} anchors)
file(WRITE ${OUT}
  "#pragma once\n"
  "inline constexpr const char* kCentralAnchors = R\"json(${anchors})json\";\n")
