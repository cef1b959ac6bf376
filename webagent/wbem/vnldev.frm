<!DOCTYPE HTML PUBLIC "-//IETF//DTD HTML 2.0//EN">
<HTML>
<HEAD>
<TITLE><!=Title>Web Agent Devices<!/Title></TITLE>
<META HTTP-EQUIV="Pragma" CONTENT="no-cache">
</HEAD>
<BODY BGCOLOR="#FFFFFF">
<IMG SRC="/webbum.gif" ALT="">
<H3><!=Title>Web Agent Devices<!/Title>: <!.StringSystemName></H3>
<SCRIPT LANGUAGE="JavaScript">
<!--
<!.ObjectDiscoveryData>
<!.ObjectManagementServers>
function text(value) {
  return String(value).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}
function dotted(n) {
  return [n & 255, (n >>> 8) & 255, (n >>> 16) & 255, (n >>> 24) & 255].join(".");
}
document.writeln("<TABLE ID=\"devices\" BORDER=1><TR><TH>Address</TH><TH>Name</TH><TH>Id</TH><TH>Update</TH></TR>");
for (var i = 0; i < DiscoveryDataCount; i++) {
  var d = DiscoveryData[i];
  document.writeln("<TR><TD>" + dotted(d.Address) + "</TD><TD>" + text(d.Name) + "</TD><TD>" + text(d.Id) +
                   "</TD><TD>" + text(d.Update) + "</TD></TR>");
}
document.writeln("</TABLE><TABLE ID=\"servers\" BORDER=1><TR><TH>Adapter</TH><TH>Server</TH><TH>Address</TH>" +
                 "<TH>Port</TH><TH>Time</TH><TH>Registration</TH></TR>");
for (var i = 0; i < ManagementServersCount; i++) {
  var m = ManagementServers[i];
  document.writeln("<TR><TD>" + dotted(m.Address) + "</TD><TD>" + text(m.HostName) + "</TD><TD>" +
                   dotted(m.IpAddress) + "</TD><TD>" + m.IpPort + "</TD><TD>" + text(m.Time) + "</TD><TD>" +
                   text(m.Registration) + "</TD></TR>");
}
document.writeln("</TABLE>");
// -->
</SCRIPT>
<P><A HREF="/"><!=DeviceHome>Device Home<!/DeviceHome></A></P>
</BODY>
</HTML>
