' What stays registered: argument 1 lists the ProgIDs that must be creatable, argument
' 2 those that must fail with 429 (comma-separated, "-" for none). run.sh puts
' check.vbs in front.
Dim names, i, o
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
Finish
