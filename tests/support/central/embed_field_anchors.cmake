# Writes OUT, the header of the field flavour: the text of the central
# stand-in's test-anchors.json (ANCHORS) and of its test CA (CA).
file(READ ${ANCHORS} anchors)
file(READ ${CA} ca)
file(WRITE ${OUT}
  "#pragma once\n"
  "inline constexpr const char* kFieldAnchors = R\"json(${anchors})json\";\n"
  "inline constexpr const char* kFieldTestCa = R\"pem(${ca})pem\";\n")
