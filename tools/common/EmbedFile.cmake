# Writes the C++ source OUTPUT that defines the bytes of the file INPUT as the
# array NAME, and NAME##Size: how certis-capture carries its stand-in host
# library inside itself.
cmake_policy(VERSION 3.25)
file(READ ${INPUT} content HEX)
string(LENGTH "${content}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," content "${content}")
# Lines of 16 bytes, for a source that editors and compilers take easily.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " content "${content}")
file(WRITE ${OUTPUT}.part
"// Written by tools/common/EmbedFile.cmake from the built file: do not edit.
#include \"tools/common/StandInHostImage.h\"

const unsigned char ${NAME}[] = {
    ${content}
};
const size_t ${NAME}Size = ${size};
")
file(RENAME ${OUTPUT}.part ${OUTPUT})
