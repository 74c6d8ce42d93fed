# cmake -DUSERLAND=main_chunk.lua -DBENCH=bench.lua -DOUT=file.lua -P compose.cmake
# The bench chunk with the main chunk's source in front of it, as the string
# USERLAND, in a long bracket that the source itself never closes.
file(READ ${USERLAND} userland)
file(READ ${BENCH} bench)
set(level "=")
while(userland MATCHES "]${level}]")
  string(APPEND level "=")
endwhile()
file(WRITE ${OUT} "local USERLAND = [${level}[\n${userland}]${level}]\n${bench}")
