<!DOCTYPE HTML PUBLIC "-//IETF//DTD HTML 2.0//EN">
<HTML>
<HEAD>
<TITLE><!=Title>Varnel Web Agent<!/Title></TITLE>
<META HTTP-EQUIV="Pragma" CONTENT="no-cache">
</HEAD>
<BODY BGCOLOR="#FFFFFF">
<IMG SRC="/webbum.gif" ALT="">
<H2 ID="system"><!.StringSystemName></H2>
<SCRIPT LANGUAGE="JavaScript">
<!--
<!.ObjectIpAddresses>
<!.ObjectIsapiExtension>
<!.ObjectKIVDProperties>
function text(value) {
  return String(value).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}
document.writeln("<P ID=\"addresses\">");
for (var i = 0; i < NetworkIpAddressCount; i++) document.writeln(text(NetworkIpAddresses[i].Address) + "<BR>");
document.writeln("</P><TABLE ID=\"extensions\" BORDER=1>");
document.writeln("<TR><TH><!=Extension>Extension<!/Extension></TH><TH><!=Description>Description<!/Description></TH>" +
                 "<TH><!=State>Status<!/State></TH></TR>");
for (var i = 0; i < IsapiExtension.length; i++) {
  var e = IsapiExtension[i];
  if (e.Name.length < 2) continue;
  // Through the prefix of the instance that serves it: another instance's
  // extension may share its name with one of this instance.
  document.writeln("<TR><TD><A HREF=\"" + text(e.Redirect + e.Name) + "/\">" + text(e.Name) + "</A></TD><TD>" +
                   text(e.Description) + "</TD><TD CLASS=\"state\" ID=\"state" + i + "\"></TD></TR>");
}
document.writeln("</TABLE>");
// The state of each extension from the detailed status report.
var report = new XMLHttpRequest();
report.onreadystatechange = function () {
  if (report.readyState != 4) return;
  var states = {}, name = "";
  var lines = String(report.responseText).split("\r\n");
  for (var i = 0; i < lines.length; i++) {
    if (lines[i].indexOf("ISAPIExtension=") == 0) name = lines[i].substring(15);
    else if (lines[i].indexOf("State=") == 0) states[name] = lines[i].substring(6);
  }
  for (var i = 0; i < IsapiExtension.length; i++) {
    var cell = document.getElementById("state" + i);
    if (cell) cell.textContent = states[IsapiExtension[i].Name] || "-";
  }
};
report.open("GET", "/Proxy/StatusReport?Type=detail", true);
report.send(null);
// -->
</SCRIPT>
<P><!=Status>Status of this extension:<!/Status></P>
<SCRIPT LANGUAGE="JavaScript">
<!--
<!.ObjectIsapiStatus>
for (var i = 0; i < IsapiStatus.length; i++)
  document.writeln("<P>" + text(IsapiStatus[i].Name) + ": " + text(IsapiStatus[i].Description) + " (" +
                   IsapiStatus[i].Status + ")</P>");
// -->
</SCRIPT>
<P>
<A HREF="/vnlopts.htm"><!=Options>Options<!/Options></A> |
<A HREF="/vnldev.htm"><!=Devices>Devices<!/Devices></A> |
<A HREF="/vnllogin.htm"><!=Login>Log in<!/Login></A> |
<A HREF="/vnllogout.htm"><!=Logout>Log out<!/Logout></A>
</P>
<SMALL><!=Footer>HTTP Server Version <!.StringWorkingSet=HTTPServerVersion><!/Footer></SMALL>
</BODY>
</HTML>
