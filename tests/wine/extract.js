// Both classes from JScript: arguments pass by value, so the outcome is the result
// and the thrown errors. Arguments: server directory, password.
// Closing line "N passed, N failed"; exits with the failures.
var srv = WScript.Arguments(0), pwd = WScript.Arguments(1);
var passed = 0, failed = 0;
function check(name, ok, detail) {
  if (ok) { passed++; WScript.Echo("ok " + name); }
  else { failed++; WScript.Echo("FAIL " + name + ": " + detail); }
}
function run(cls, accPwd, b, e) {
  var o = new ActiveXObject(cls);
  return o.ExtractData(srv, accPwd, "vxdata_001_2006", srv, pwd, "olap", b, e, "");
}
var classes = ["Tallyport.CashVouch", "Tallyport.Summary"];
for (var i = 0; i < classes.length; i++) {
  var c = classes[i];
  try {
    var r = run(c, pwd, "2006-12-31", "2006-01-01");
    check(c + " reversed dates give 1", r === 1, "r=" + r);
  } catch (e) { check(c + " reversed dates give 1", false, "threw " + e.number + " " + e.description); }
  try {
    var r2 = run(c, pwd + "x", "2006-01-01", "2006-12-31");
    check(c + " a failed login gives 1", r2 === 1, "r=" + r2);
  } catch (e) { check(c + " a failed login gives 1", false, "threw " + e.number + " " + e.description); }
}
try {
  run("Tallyport.CashVouch", pwd, "no date", "2006-12-31");
  check("a begin date that is no date throws", false, "no exception");
} catch (e) {
  check("a begin date that is no date throws", e.number != 0 && e.description != "",
        "number " + e.number + " description " + e.description);
  WScript.Echo("MSG nodate: " + (e.number & 0xFFFF) + " " + e.description);
}
for (var j = 0; j < classes.length; j++) {
  try {
    var r3 = run(classes[j], pwd, "2006-01-01", "2006-03-31");
    check(classes[j] + " runs", r3 === 0, "r=" + r3);
  } catch (e) { check(classes[j] + " runs", false, "threw " + e.number + " " + e.description); }
}
WScript.Echo(passed + " passed, " + failed + " failed");
WScript.Quit(failed);
