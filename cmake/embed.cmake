# Turns the text file IN into a C++ raw-string fragment OUT, included where the table is parsed.
file(READ ${IN} content)
string(LENGTH "${content}" n)
# Raw strings are limited in length by some compilers; split into chunks of 8000 characters.
set(out "")
set(pos 0)
while(pos LESS n)
  string(SUBSTRING "${content}" ${pos} 8000 chunk)
  string(APPEND out "R\"vistrel_embed(${chunk})vistrel_embed\"\n")
  math(EXPR pos "${pos} + 8000")
endwhile()
file(WRITE ${OUT} "${out}")
