<!DOCTYPE HTML PUBLIC "-//IETF//DTD HTML 2.0//EN">
<HTML>
<HEAD>
<TITLE><!=Title>Web Agent Options<!/Title></TITLE>
<META HTTP-EQUIV="Pragma" CONTENT="no-cache">
<SCRIPT LANGUAGE="JavaScript">
<!--
var flags = ["IpSecurity", "UrlSynchronization", "RequestLogging", "ActiveDiscovery", "AutoDeleteUsers",
             "DiscoveryMaster", "FullDiscovery", "AnonymousAccess", "AutoDisableServer", "SleepModeCheck",
             "LocalSecurityAccess", "Scheduler", "TargetFileDelete"];
// Every flag is posted as an on or off word.
function postFlags(form) {
  for (var i = 0; i < flags.length; i++) form.elements[flags[i]].value = form.elements["box" + flags[i]].checked ? "on" : "off";
  return true;
}
// MD5 of a text of 8-bit characters (RFC 1321), as 32 upper-case hex digits.
function md5hex(text) {
  var shifts = [7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21];
  var T = [];
  for (var i = 0; i < 64; i++) T[i] = Math.floor(Math.abs(Math.sin(i + 1)) * 4294967296) | 0;
  var bytes = [];
  for (var i = 0; i < text.length; i++) bytes.push(text.charCodeAt(i) & 0xFF);
  var bits = bytes.length * 8;
  bytes.push(0x80);
  while (bytes.length % 64 != 56) bytes.push(0);
  for (var i = 0; i < 8; i++) bytes.push(i < 4 ? (bits >>> (8 * i)) & 0xFF : 0);
  var state = [0x67452301, 0xEFCDAB89 | 0, 0x98BADCFE | 0, 0x10325476];
  for (var at = 0; at < bytes.length; at += 64) {
    var X = [];
    for (var j = 0; j < 16; j++)
      X[j] = bytes[at + 4 * j] | (bytes[at + 4 * j + 1] << 8) | (bytes[at + 4 * j + 2] << 16) | (bytes[at + 4 * j + 3] << 24);
    var a = state[0], b = state[1], c = state[2], d = state[3];
    for (var i = 0; i < 64; i++) {
      var round = i >> 4, f, k;
      if (round == 0) { f = (b & c) | (~b & d); k = i; }
      else if (round == 1) { f = (b & d) | (c & ~d); k = (5 * i + 1) % 16; }
      else if (round == 2) { f = b ^ c ^ d; k = (3 * i + 5) % 16; }
      else { f = c ^ (b | ~d); k = (7 * i) % 16; }
      var s = shifts[round * 4 + (i % 4)];
      var sum = (a + f + X[k] + T[i]) | 0;
      a = d; d = c; c = b;
      b = (b + ((sum << s) | (sum >>> (32 - s)))) | 0;
    }
    state[0] = (state[0] + a) | 0; state[1] = (state[1] + b) | 0;
    state[2] = (state[2] + c) | 0; state[3] = (state[3] + d) | 0;
  }
  var hex = "";
  for (var w = 0; w < 4; w++)
    for (var i = 0; i < 4; i++) {
      var v = (state[w] >>> (8 * i)) & 0xFF;
      hex += (v < 16 ? "0" : "") + v.toString(16);
    }
  return hex.toUpperCase();
}

// An administrator changes an account's password: a cookie of token type
// 0004 carries the new hash XOR the administrator's own and a checksum.
function changePassword() {
  var me = document.getElementById("pwUser").value;
  var account = document.getElementById("pwAccount").value;
  var own = md5hex(me + ":" + document.getElementById("pwOwn").value);
  var fresh = md5hex(account + ":" + document.getElementById("pwNew").value);
  var message = document.getElementById("pwMessage");
  var found = /(?:^|;\s*)(Varnel-KIVD=[0-9A-F]{56})/.exec(document.cookie);
  if (!account || !found) {
    message.textContent = "Password not changed.";
    return false;
  }
  var mixed = "";
  for (var i = 0; i < 32; i++) mixed += (parseInt(fresh.charAt(i), 16) ^ parseInt(own.charAt(i), 16)).toString(16).toUpperCase();
  var text = own + mixed, sum = 0;
  for (var i = 0; i < 64; i++) sum += text.charCodeAt(i) * (i + 1);
  var check = ("00000000" + sum.toString(16).toUpperCase()).slice(-8);
  var cookie = found[1];
  document.cookie = cookie.substr(0, 32) + "0004" + cookie.substr(36, 32) + mixed + check + "; path=/";
  var request = new XMLHttpRequest();
  request.open("GET", "/Proxy/LoginResponse", true);
  request.setRequestHeader("Varnel-WBEM-UserName", me);
  request.setRequestHeader("Varnel-WBEM-AccountName", account);
  request.onreadystatechange = function () {
    if (request.readyState != 4) return;
    message.textContent = request.status == 200 ? "Password changed." : "Password not changed.";
  };
  request.send(null);
  return false;
}
// -->
</SCRIPT>
</HEAD>
<BODY BGCOLOR="#FFFFFF">
<IMG SRC="/webbum.gif" ALT="">
<H3><!=Title>Web Agent Options<!/Title>: <!.StringSystemName></H3>
<P ID="optionsMessage"><!.StringHttpRequest=Response></P>
<FORM ID="options" ACTION="/vnlopts.htm" METHOD="post" onSubmit="return postFlags(this)">
<TABLE>
<TR><TD><INPUT TYPE="checkbox" NAME="boxIpSecurity" <!.StringChecked=IpSecurity>><INPUT TYPE="hidden" NAME="IpSecurity"></TD><TD>IpSecurity</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxUrlSynchronization" <!.StringChecked=UrlSynchronization>><INPUT TYPE="hidden" NAME="UrlSynchronization"></TD><TD>UrlSynchronization</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxRequestLogging" <!.StringChecked=RequestLogging>><INPUT TYPE="hidden" NAME="RequestLogging"></TD><TD>RequestLogging</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxActiveDiscovery" <!.StringChecked=ActiveDiscovery>><INPUT TYPE="hidden" NAME="ActiveDiscovery"></TD><TD>ActiveDiscovery</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxAutoDeleteUsers" <!.StringChecked=AutoDeleteUsers>><INPUT TYPE="hidden" NAME="AutoDeleteUsers"></TD><TD>AutoDeleteUsers</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxDiscoveryMaster" <!.StringChecked=DiscoveryMaster>><INPUT TYPE="hidden" NAME="DiscoveryMaster"></TD><TD>DiscoveryMaster</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxFullDiscovery" <!.StringChecked=FullDiscovery>><INPUT TYPE="hidden" NAME="FullDiscovery"></TD><TD>FullDiscovery</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxAnonymousAccess" <!.StringChecked=AnonymousAccess>><INPUT TYPE="hidden" NAME="AnonymousAccess"></TD><TD>AnonymousAccess</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxAutoDisableServer" <!.StringChecked=AutoDisableServer>><INPUT TYPE="hidden" NAME="AutoDisableServer"></TD><TD>AutoDisableServer</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxSleepModeCheck" <!.StringChecked=SleepModeCheck>><INPUT TYPE="hidden" NAME="SleepModeCheck"></TD><TD>SleepModeCheck</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxLocalSecurityAccess" <!.StringChecked=LocalSecurityAccess>><INPUT TYPE="hidden" NAME="LocalSecurityAccess"></TD><TD>LocalSecurityAccess</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxScheduler" <!.StringChecked=Scheduler>><INPUT TYPE="hidden" NAME="Scheduler"></TD><TD>Scheduler</TD></TR>
<TR><TD><INPUT TYPE="checkbox" NAME="boxTargetFileDelete" <!.StringChecked=TargetFileDelete>><INPUT TYPE="hidden" NAME="TargetFileDelete"></TD><TD>TargetFileDelete</TD></TR>
</TABLE>
<P><!=UserExpiration>Forget users after<!/UserExpiration> <INPUT TYPE="text" NAME="UserExpirationDays" SIZE="4" VALUE="<!.StringUserExpirationDays>"> <!=Days>days<!/Days></P>
<P><!=ReleaseMemory>Release free memory after<!/ReleaseMemory> <INPUT TYPE="text" NAME="ReleaseFreeMemoryMinutes" SIZE="4" VALUE="<!.StringReleaseFreeMemoryMinutes>"> <!=Minutes>minutes<!/Minutes></P>
<P><!=Language>Language<!/Language> <INPUT TYPE="text" NAME="DefaultLanguage" SIZE="4" VALUE="<!.StringWorkingSet=DefaultLanguage>"></P>
<P><!=Interval>Discovery interval<!/Interval> <INPUT TYPE="text" NAME="DiscoveryInterval" SIZE="6" VALUE="<!.StringDiscoveryInterval>"></P>
<P><INPUT TYPE="submit" NAME="apply" VALUE="<!=Apply>Apply<!/Apply>"></P>
</FORM>
<DIV ID="password" STYLE="display: none">
<FORM ID="passwordChange" onSubmit="return changePassword()">
<INPUT TYPE="hidden" ID="pwUser" VALUE="<!.StringUserAccountName>">
<P><!=Account>Account<!/Account> <INPUT TYPE="text" ID="pwAccount" SIZE="24"></P>
<P><!=OwnPassword>Your password<!/OwnPassword> <INPUT TYPE="password" ID="pwOwn" SIZE="24"></P>
<P><!=NewPassword>New password<!/NewPassword> <INPUT TYPE="password" ID="pwNew" SIZE="24"></P>
<P><INPUT TYPE="submit" ID="pwChange" VALUE="<!=ChangePassword>Change password<!/ChangePassword>"></P>
</FORM>
<P ID="pwMessage"></P>
</DIV>
<SCRIPT LANGUAGE="JavaScript">
if ("<!.StringUserAccountGroup>" == "administrator") document.getElementById("password").style.display = "block";
</SCRIPT>
<P><A HREF="/"><!=DeviceHome>Device Home<!/DeviceHome></A> | <A HREF="/vnllogout.htm"><!=Logout>Log out<!/Logout></A></P>
</BODY>
</HTML>
