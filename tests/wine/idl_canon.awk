# The IDL that `tallyport typelib` prints, one fact a line in the form that
# typelib_reader.exe prints what it reads from a DLL's type library.
function strip(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
/^  uuid\(/ || /^      uuid\(/ { match($0, /uuid\([^)]*\)/); uuid = substr($0, RSTART + 5, RLENGTH - 6) }
/^  version\(/ { match($0, /version\([^)]*\)/); version = substr($0, RSTART + 8, RLENGTH - 9) }
/^library / { print "library " $2 " " uuid " " version; next }
/typedef \[uuid\(.*\)\]$/ { match($0, /uuid\([^)]*\)/); uuid = substr($0, RSTART + 5, RLENGTH - 6); next }
/^    struct / { record = $2; field = 0; print "record " record " " uuid; next }
record != "" && /^    } / { record = ""; next }
record != "" { t = $1; n = $2; sub(/;$/, "", n); print "field " record " " field++ " " t " " n; next }
/^    interface / { iface = $2; slot = 7; print "interface " iface " " uuid " dual"; next }
/^    };/ { iface = "" }
iface != "" && /\[id\(/ { match($0, /id\([^)]*\)/); id = substr($0, RSTART + 3, RLENGTH - 4); next }
iface != "" && /HRESULT / {
  m = $0; sub(/.*HRESULT /, "", m); sub(/\(.*/, "", m)
  method = m; param = 0
  print "method " iface " " id " slot " slot++ " " method " returns HRESULT"
  next
}
iface != "" && /^ +\[/ {
  line = strip($0); sub(/[,)];?$/, "", line); sub(/\);$/, "", line)
  flags = line; sub(/\].*/, "]", flags)
  rest = line; sub(/^\[[^]]*\] /, "", rest)
  split(rest, parts, " ")
  print "param " iface " " method " " param++ " " flags " " parts[1] " " parts[2]
  next
}
/typedef \[uuid\(.*hidden\] / {
  match($0, /uuid\([^)]*\)/); g = substr($0, RSTART + 5, RLENGTH - 6)
  line = $0; sub(/.*hidden\] /, "", line); sub(/;$/, "", line); split(line, parts, " ")
  print "alias " parts[2] " " g " " parts[1]
  next
}
/^    \[uuid\(/ { match($0, /uuid\([^)]*\)/); uuid = substr($0, RSTART + 5, RLENGTH - 6); next }
/^    coclass / { coclass = $2; next }
coclass != "" && /interface / { i = $0; sub(/.*interface /, "", i); sub(/;.*/, "", i); print "coclass " coclass " " uuid " " i " default"; coclass = ""; next }
