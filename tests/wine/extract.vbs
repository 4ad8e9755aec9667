' ExtractData through the registered DLLs, as a VBScript host calls it (run.sh puts
' check.vbs in front). Arguments: the server (a directory or a registered name), good
' password, the runs to make ("current" or "compat"). Prints one line per check, and
' "MSG <name>: <text>" for the messages the runner compares with the Linux build's.
Dim srv, pwd, edition
srv = WScript.Arguments(0)
pwd = WScript.Arguments(1)
edition = WScript.Arguments(2)

Function Run(cls, accPwd, beginDate, endDate, ByRef msg)
  Dim o
  Set o = CreateObject(cls)
  Run = o.ExtractData(srv, accPwd, "vxdata_001_2006", srv, pwd, "olap", beginDate, endDate, msg)
End Function

Dim r, msg

On Error Resume Next
If edition = "current" Then
  msg = ""
  r = Run("Tallyport.CashVouch", pwd, "2006-01-01", "2006-12-31", msg)
  Check "cashvouch runs", Err.Number = 0 And r = 0 And msg = "", "err " & Err.Number & " r=" & r & " msg=" & msg
  Err.Clear

  msg = ""
  r = Run("Tallyport.Summary", pwd, "2006-01-01", "2006-12-31", msg)
  Check "summary runs", Err.Number = 0 And r = 0 And msg = "", "err " & Err.Number & " r=" & r & " msg=" & msg
  Err.Clear

  msg = "1"
  r = Run("Tallyport.Summary", pwd, "2006-01-01", "2006-06-30", msg)
  ' The selection in sErrorMsg is only read: a run that succeeds leaves it as it was.
  Check "summary of audited vouchers runs", Err.Number = 0 And r = 0 And msg = "1", "err " & Err.Number & " r=" & r & " msg=" & msg
  Err.Clear

  msg = ""
  r = Run("Tallyport.CashVouch", pwd, "2006-12-31", "2006-01-01", msg)
  Check "reversed dates give 1 and a message", Err.Number = 0 And r = 1 And msg <> "", "err " & Err.Number & " r=" & r
  WScript.Echo "MSG reversed: " & msg
  Err.Clear

  msg = ""
  r = Empty
  r = Run("Tallyport.CashVouch", pwd, "no date", "2006-12-31", msg)
  Check "a begin date that is no date fails the call", Err.Number <> 0 And IsEmpty(r), "err " & Err.Number & " r=" & r
  WScript.Echo "MSG nodate: " & Err.Number & " " & Err.Description
  Err.Clear

  msg = ""
  r = Run("Tallyport.Summary", pwd & "x", "2006-01-01", "2006-12-31", msg)
  Check "a failed login gives 1 and the engine's message", Err.Number = 0 And r = 1 And InStr(msg, "Login failed") > 0, "err " & Err.Number & " r=" & r & " msg=" & msg
  WScript.Echo "MSG login: " & msg
  Err.Clear

  ' A server that is no directory is a SQL Server name, reached through odbc32.
  Dim o3
  Set o3 = CreateObject("Tallyport.CashVouch")
  msg = ""
  r = o3.ExtractData("no-such-server", pwd, "vxdata_001_2006", srv, pwd, "olap", "2006-01-01", "2006-12-31", msg)
  Check "an unreachable SQL Server gives 1 and the driver's message", Err.Number = 0 And r = 1 And msg <> "", "err " & Err.Number & " r=" & r & " msg=" & msg
  WScript.Echo "MSG odbc: " & msg
  Err.Clear
Else
  msg = ""
  r = Run("Tallyport.Summary", pwd, "2006-01-01", "2006-12-31", msg)
  Check "compat summary runs", Err.Number = 0 And r = 0 And msg = "", "err " & Err.Number & " r=" & r & " msg=" & msg
  Err.Clear
End If

Dim o2
Set o2 = CreateObject("Tallyport.Nothing")
Check "an unknown class fails with 429", Err.Number = 429, "err " & Err.Number
Err.Clear

Finish
