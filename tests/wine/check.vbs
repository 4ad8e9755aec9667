' The bookkeeping every VBScript test shares; run.sh puts it in front of each one.
' Check counts and prints one line per check; Finish prints the closing "N passed,
' N failed" that the runner requires (Wine's cscript hides script errors) and exits
' with the number of failures.
Option Explicit
Dim passed, failed
passed = 0
failed = 0

Sub Check(name, ok, detail)
  If ok Then
    passed = passed + 1
    WScript.Echo "ok " & name
  Else
    failed = failed + 1
    WScript.Echo "FAIL " & name & ": " & detail
  End If
End Sub

Sub Finish()
  WScript.Echo passed & " passed, " & failed & " failed"
  WScript.Quit failed
End Sub
