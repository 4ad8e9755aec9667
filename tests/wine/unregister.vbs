' What stays registered: argument 1 lists the ProgIDs that must be creatable, argument
' 2 those that must fail with 429 (comma-separated, "-" for none).
' Closing line "N passed, N failed"; exits with the failures.
Option Explicit
Dim passed, failed, names, i, o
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
On Error Resume Next
If WScript.Arguments(0) <> "-" Then
  names = Split(WScript.Arguments(0), ",")
  For i = 0 To UBound(names)
    Set o = Nothing
    Set o = CreateObject(names(i))
    Check names(i) & " is registered", Err.Number = 0 And IsObject(o), "err " & Err.Number & " " & Err.Description
    Err.Clear
  Next
End If
If WScript.Arguments(1) <> "-" Then
  names = Split(WScript.Arguments(1), ",")
  For i = 0 To UBound(names)
    Set o = CreateObject(names(i))
    Check names(i) & " is gone (429)", Err.Number = 429, "err " & Err.Number
    Err.Clear
  Next
End If
Set o = CreateObject("TermMisc.Terminal")
If Err.Number = 0 Then
  Dim sid
  sid = o.GetSessionId()
  Check "GetSessionId answers a number", Err.Number = 0 And IsNumeric(sid), "err " & Err.Number & " sid=" & sid
  Err.Clear
End If
Err.Clear
WScript.Echo passed & " passed, " & failed & " failed"
WScript.Quit failed
