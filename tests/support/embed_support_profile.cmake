# Writes OUT, the header of the support test flavour: the stand-in's origin
# on PORT and the PEM text of the certificate authority in PEM.
file(READ ${PEM} anchor)
file(WRITE ${OUT}
  "#pragma once\n"
  "inline constexpr const char* kSupportOrigin = \"https://127.0.0.1:${PORT}\";\n"
  "inline constexpr const char* kSupportAnchor = R\"pem(${anchor})pem\";\n")
